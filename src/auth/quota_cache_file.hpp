#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace orrery::auth {

// $HOME/.orrery/cache/quota.json, or none without HOME.
std::optional<std::filesystem::path> quota_cache_file();

// Removes the quota cache; a missing file or no HOME is success. Errors read "io: remove {}: {}".
Result<void> clear_quota_cache();

// The tier of the cached quota answer ("free", "pro" or "enterprise"); none when there is no
// usable cache.
std::optional<std::string> cached_quota_tier();

}  // namespace orrery::auth
