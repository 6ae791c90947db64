#include "platform/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/linux.unique_fd.hpp"

namespace orrery::platform {
namespace {

bool is_single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Why a folder on the way to a run folder cannot be trusted, or nothing: only root and this
// user may change it, or, where others may write into it, it is sticky, so no one else can move
// or replace what another user made in it.
std::optional<std::string> untrusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    return "it is not a folder";
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to another user";
  }
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "others may write into it";
  }
  return std::nullopt;
}

// Every folder from the root down to `dir` (itself included), each checked by `untrusted`; the
// status of `dir` itself on success.
Result<struct stat> trusted_chain(const std::filesystem::path& dir) {
  std::filesystem::path at;
  struct stat st {};
  for (const auto& part : dir) {
    at /= part;
    if (::lstat(at.c_str(), &st) != 0) {
      return fail(fmt::format("cannot use {}: {}", at.string(), errno_text()));
    }
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("cannot use {}: it is a symbolic link", at.string()));
    }
    if (const auto why = untrusted(st)) {
      return fail(fmt::format("cannot use {}: {}", at.string(), *why));
    }
  }
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<void> trusted_place(const std::filesystem::path& dir) {
  std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0 && errno == ENOENT && at.has_relative_path()) {
    at = at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path();
  }
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(at, ec);
  if (ec) {
    return fail(fmt::format("cannot use {}: {}", at.string(), ec.message()));
  }
  if (auto chain = trusted_chain(resolved); !chain) {
    return fail(chain.error());
  }
  return {};
}

Result<void> own_closed_folder(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) {
    return fail(fmt::format("cannot use {}: it is not an absolute path", dir.string()));
  }
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) {
    return fail(fmt::format("cannot use {}: {}", dir.string(), ec.message()));
  }
  const auto chain = trusted_chain(resolved);
  if (!chain) {
    return fail(chain.error());
  }
  const struct stat& checked = *chain;
  if (!S_ISDIR(checked.st_mode) || checked.st_uid != ::geteuid() || (checked.st_mode & 0077) != 0) {
    return fail(
        fmt::format("cannot use {}: it is not this user's own closed folder", resolved.string()));
  }
  return {};
}

Result<RunFolder> make_run_folder(const RunFolderPlace& place) {
  if (!place.parent.is_absolute()) {
    return fail(fmt::format("cannot use {}: it is not an absolute path", place.parent.string()));
  }
  if (!is_single_name(place.name)) {
    return fail(fmt::format("cannot use the name {}", place.name));
  }
  // Links on the way are resolved, and the folders they lead through are what is checked.
  std::error_code ec;
  const auto parent = std::filesystem::canonical(place.parent, ec);
  if (ec) {
    return fail(fmt::format("cannot use {}: {}", place.parent.string(), ec.message()));
  }
  const auto chain = trusted_chain(parent);
  if (!chain) {
    return fail(chain.error());
  }
  const struct stat& checked = *chain;
  if (!place.shared && (checked.st_uid != ::geteuid() || (checked.st_mode & 0022) != 0)) {
    return fail(
        fmt::format("cannot use {}: it is not this user's own closed folder", parent.string()));
  }
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!parent_fd || ::fstat(parent_fd.get(), &opened) != 0 || !same_file(opened, checked)) {
    return fail(fmt::format("cannot use {}: it changed while it was checked", parent.string()));
  }
  const auto path = parent / place.name;
  // Exclusively: a folder already there, whoever made it, is never used.
  if (::mkdirat(parent_fd.get(), place.name.c_str(), 0700) != 0) {
    return fail(
        fmt::format("cannot create {}: {}", path.string(),
                    errno == EEXIST ? std::string("something is there already") : errno_text()));
  }
  const UniqueFd fd(::openat(parent_fd.get(), place.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made {};
  if (!fd || ::fstat(fd.get(), &made) != 0 || !S_ISDIR(made.st_mode) ||
      made.st_uid != ::geteuid()) {
    return fail(fmt::format("cannot use {}: it is not the folder this run made", path.string()));
  }
  // The creation mask may have taken more away; the folder is ours, so it is set outright.
  if (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &made) != 0 ||
      (made.st_mode & 07777) != 0700) {
    (void)::unlinkat(parent_fd.get(), place.name.c_str(), AT_REMOVEDIR);
    return fail(fmt::format("cannot make {} private", path.string()));
  }
  return RunFolder{path, static_cast<std::uint64_t>(made.st_dev),
                   static_cast<std::uint64_t>(made.st_ino)};
}

ChosenRunFolder choose_run_folder(const std::vector<RunFolderPlace>& places) {
  ChosenRunFolder chosen;
  for (const auto& place : places) {
    auto made = make_run_folder(place);
    if (made) {
      chosen.folder = std::move(*made);
      return chosen;
    }
    chosen.passed_over.push_back(made.error());
  }
  return chosen;
}

void remove_run_folder(const RunFolder& folder) {
  const auto name = folder.path.filename().string();
  const UniqueFd parent_fd(
      ::open(folder.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd || !is_single_name(name)) {
    return;
  }
  const int fd =
      ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != folder.device || st.st_ino != folder.inode ||
      st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // The listing owns the descriptor from here on.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") {
      continue;
    }
    struct stat inside {};
    if (::fstatat(fd, entry_name.c_str(), &inside, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(inside.st_mode) && inside.st_uid == ::geteuid()) {
      (void)::unlinkat(fd, entry_name.c_str(), 0);
    }
  }
  ::closedir(listing);
  // Fails, leaving it, when anything stayed inside.
  (void)::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace orrery::platform
