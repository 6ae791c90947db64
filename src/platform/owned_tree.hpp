#pragma once

// Folders the web engine fills for the user (stored website data), read and pruned without ever
// following a link out of them or touching another user's files.

#include <filesystem>
#include <string>
#include <vector>

namespace orrery::platform {

// The names in folder `dir` when it is a folder of this user's (not a link to one); empty
// otherwise.
std::vector<std::string> owned_entry_names(const std::filesystem::path& dir);

// Removes `name` in folder `dir` (a folder of this user's, not a link): a regular file of this
// user's, or a folder of this user's with everything of this user's inside it. Links, other
// users' files and what is not a file or a folder stay, and so do the folders that hold them.
void remove_owned_entry(const std::filesystem::path& dir, const std::string& name);

}  // namespace orrery::platform
