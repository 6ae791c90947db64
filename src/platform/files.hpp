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

// The folder `below` names under `base`, when every step to it is this user's: each folder below
// `base` is a folder of this user's, and each symbolic link met on the way is this user's and
// leads to such a folder. Gives the folder reached, links resolved; otherwise why not. `base`
// itself is not judged. Nothing is created.
Result<std::filesystem::path> own_folder(const std::filesystem::path& base,
                                         const std::filesystem::path& below);

}  // namespace orrery::platform
