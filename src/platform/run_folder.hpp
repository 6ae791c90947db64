#pragma once

// A folder one run of the program makes for itself (files the web engine compiles for that run):
// made afresh, never an existing one, and taken away again only while it is still that folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orrery::platform {

// A folder this run created, as it was when created.
struct RunFolder {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Where a run folder may go: `name` inside `parent`. A parent of this user's own must be closed
// to others; a shared one (the temporary folder) must be sticky, so no one else can move what
// is made in it.
struct RunFolderPlace {
  std::filesystem::path parent;
  std::string name;
  bool shared = false;
};

// Makes the folder in `place`: every folder on the way to it (links resolved) is root's or this
// user's and open to others only when sticky; the parent is this user's and closed, or, when
// `shared`, sticky; the folder is created exclusively (an existing one is never reused) and then
// checked to be this user's, a folder, not a link, mode 0700. Nothing is created on the way.
Result<RunFolder> make_run_folder(const RunFolderPlace& place);

// Succeeds when the nearest folder that exists at or above `dir`, and every folder above that
// (links resolved), is root's or this user's and open to others only when sticky: no one else can
// move or replace what this user makes there. The rule for every folder the program makes its
// own files in, the shared temporary folder included.
Result<void> trusted_place(const std::filesystem::path& dir);

// Succeeds when `dir` is a trusted place (above) that is itself a folder of this user's, closed to
// everyone else (links resolved): the rule for the runtime folder the toolkit and the web engine
// keep their sockets and files in.
Result<void> own_closed_folder(const std::filesystem::path& dir);

// The first place where make_run_folder succeeds; `passed_over` gives each earlier failure.
struct ChosenRunFolder {
  std::optional<RunFolder> folder;
  std::vector<std::string> passed_over;
};
ChosenRunFolder choose_run_folder(const std::vector<RunFolderPlace>& places);

// Removes the folder when it is still the one made (the same folder, this user's, not a link),
// with the regular files of this user's inside it; anything else stays, and so does the folder
// then.
void remove_run_folder(const RunFolder& folder);

}  // namespace orrery::platform
