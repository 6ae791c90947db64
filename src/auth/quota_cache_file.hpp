#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

namespace orrery::auth {

// Removes the quota cache and its moved-aside copies; no HOME or no file is success. Errors read
// "io: remove {}: {}".
Result<void> clear_quota_cache();

// The tier of the cached quota answer as `load_quota_cache` reads it ("free", "pro" or
// "enterprise"); none when that reader finds no cache or refuses the file.
std::optional<std::string> cached_tier();

}  // namespace orrery::auth
