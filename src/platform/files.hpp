#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace orrery::platform {

// Creates `dir` (and missing parents) for this user only. An existing folder must be a real
// folder owned by this user, never a symlink; it is narrowed to mode 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Succeeds when `dir` is a folder (not a link to one) of this user that no one else may write
// into.
Result<void> owned_closed_dir(const std::filesystem::path& dir);

}  // namespace orrery::platform
