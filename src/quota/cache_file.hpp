#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "quota/model.hpp"

namespace orrery::quota {

// ~/.orrery/cache/quota.json, from HOME alone; nothing without a usable HOME.
std::optional<std::filesystem::path> quota_cache_path();

// Overwrites the file in place with the cache as pretty JSON. The error is the display text:
// "io: ..." or "parse: serialize: ...".
Result<void> save_quota_cache(const QuotaCache& cache);

// No cache when there is no path or no file; "io: read ..." or "parse: parse quota cache ..."
// when the file cannot be read or decoded.
Result<std::optional<QuotaCache>> load_quota_cache();

}  // namespace orrery::quota
