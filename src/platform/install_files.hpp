#pragma once

// The installed program's own files, as an update replaces them.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace orrery::platform {

// Whether this user may rename a new file over `file`; the reason when not (for example the
// folder belongs to the system or sits on a read-only file system).
Result<void> check_replaceable(const std::filesystem::path& file);

// Removes what a run that ended midway left in `dir`: the regular files of this user named
// `prefix` followed by `random_length` letters or digits, as a unique temporary name is made.
// Links (never followed), folders and other users' files are left alone. Gives how many went.
int remove_own_leftovers(const std::filesystem::path& dir, std::string_view prefix,
                         std::size_t random_length);

}  // namespace orrery::platform
