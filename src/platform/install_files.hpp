#pragma once

// The installed program's own files, as an update replaces them.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace orrery::platform {

// Whether this user may rename a new file over `file`; the reason when not (for example the
// folder belongs to the system or sits on a read-only file system).
Result<void> check_replaceable(const std::filesystem::path& file);

// Removes the files of `dir` whose names begin with `prefix` (left by an earlier run that ended
// midway). Folders are left alone. Gives how many went.
int remove_files_with_prefix(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace orrery::platform
