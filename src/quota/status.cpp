/*
 * Combines the cache file and the local skill count into the status the commands answer, and
 * judges freshness. freshness shifts the local now by the cached skew onto the server's clock. It
 * then compares that time with the server time of the sync plus a fixed window, using saturating
 * arithmetic so extreme values clamp instead of overflowing. can_create_skill reads the status to
 * decide whether a new skill is blocked.
 */
#include "quota/status.hpp"

#include <limits>

#include "quota/cache_file.hpp"
#include "quota/skill_count.hpp"
#include "quota/timestamp.hpp"

namespace orrery::quota {
namespace {

constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // a - b overflows upward only when b is negative. For example, i64_max - (-1) gives i64_max.
    return b < 0 ? i64_max : i64_min;
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? i64_max : i64_min;
  }
  return out;
}

}  // namespace

Freshness freshness(const std::optional<QuotaCache>& cache, std::int64_t now_ms) {
  if (!cache) {
    // No cache, or a server time that does not parse, gives the default-constructed Freshness.
    return {};
  }
  const auto server = parse_rfc3339_ms(cache->response.server_now);
  if (!server) {
    return {};
  }
  // The skew is local minus server, so subtracting it puts now on the server's clock. A now of
  // 10000 with a skew of 2000 gives 8000.
  const std::int64_t adjusted_now = saturating_sub(now_ms, cache->clock_skew_ms);
  const std::int64_t window_end = saturating_add(*server, freshness_window_ms);
  // The division truncates toward zero. With 1.5 days left this gives 1, and at 1.5 days past the
  // window it gives -1.
  return Freshness{
      .is_fresh = adjusted_now < window_end,
      .days_remaining = saturating_sub(window_end, adjusted_now) / day_ms,
  };
}

QuotaStatus build_quota_status(const std::vector<std::filesystem::path>& project_roots) {
  QuotaStatus status;
  // A load error is treated as no cache.
  if (auto loaded = load_quota_cache(); loaded) {
    status.cache = std::move(*loaded);
  }
  status.local_skill_count = count_local_skills(project_roots);
  // If the current time does not parse, 0 is used as now.
  const auto fresh = freshness(status.cache, parse_rfc3339_ms(now_rfc3339_ms()).value_or(0));
  status.is_fresh = fresh.is_fresh;
  status.days_remaining = fresh.days_remaining;
  return status;
}

nlohmann::ordered_json to_json(const QuotaStatus& status) {
  nlohmann::ordered_json out;
  out["cache"] = status.cache ? to_json(*status.cache) : nlohmann::ordered_json(nullptr);
  out["localSkillCount"] = status.local_skill_count;
  out["isFresh"] = status.is_fresh;
  out["daysRemaining"] = status.days_remaining;
  return out;
}

nlohmann::ordered_json can_create_skill(const QuotaStatus& status) {
  bool blocked = false;
  const char* reason = "ok";
  // Without a cache nothing is blocked, but the reason says so.
  if (!status.cache) {
    reason = "no-cache-and-signed-out";
  } else if (const auto& response = status.cache->response;
             response.tier == Tier::Free && response.skill_limit &&
             response.skill_count >= *response.skill_limit) {
    // Only the Free tier with a limit blocks, judged on the cached server count rather than the
    // local one. A count of 3 against a limit of 3 blocks.
    blocked = true;
    reason = "limit-reached";
  }
  nlohmann::ordered_json out;
  out["blocked"] = blocked;
  out["reason"] = reason;
  out["snapshot"] = to_json(status);
  return out;
}

}  // namespace orrery::quota
