#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.hpp"
#include "quota/model.hpp"

namespace orrery::quota {

// ~/.orrery/cache/quota.json, from HOME alone; nothing without a usable HOME.
std::optional<std::filesystem::path> quota_cache_path();

// Overwrites the file in place with the cache as pretty JSON. The error is the display text:
// "io: ..." or "parse: serialize: ...".
Result<void> save_quota_cache(const QuotaCache& cache);

// Sign-outs and saves take turns, so that a sync that began before a sign-out never brings back
// the cache the sign-out removed. A sync takes the session when it starts.
std::uint64_t quota_session();
// save_quota_cache, unless a sign-out came after `session` was taken: false when dropped.
Result<bool> save_quota_cache_in_session(std::uint64_t session, const QuotaCache& cache);
// Ends the session, so no sync begun so far saves anything, and runs `clear` before any save.
Result<void> end_quota_session(const std::function<Result<void>()>& clear);

// No cache when there is no path or no file; "io: read ..." or "parse: parse quota cache ..."
// when the file cannot be read or decoded.
Result<std::optional<QuotaCache>> load_quota_cache();

}  // namespace orrery::quota
