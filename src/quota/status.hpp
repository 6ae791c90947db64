#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"

namespace orrery::quota {

// A snapshot stays fresh for 7 days of server time.
inline constexpr std::int64_t freshness_window_ms = 604'800'000;
inline constexpr std::int64_t day_ms = 86'400'000;

struct QuotaStatus {
  std::optional<QuotaCache> cache;
  std::int64_t local_skill_count = 0;
  bool is_fresh = false;
  std::int64_t days_remaining = 0;
};

struct Freshness {
  bool is_fresh = false;
  std::int64_t days_remaining = 0;
};

// Whether the cached answer is still within its window at local time `now_ms`, corrected by
// the clock skew recorded at the sync.
Freshness freshness(const std::optional<QuotaCache>& cache, std::int64_t now_ms);

// The cache on disk (an unreadable one counts as none), the local skills under the roots and the
// freshness now. Never fails.
QuotaStatus build_quota_status(const std::vector<std::filesystem::path>& project_roots);

// "cache", "localSkillCount", "isFresh", "daysRemaining".
nlohmann::ordered_json to_json(const QuotaStatus& status);

// Whether a new skill may be created, with the reason and the status it was judged on.
nlohmann::ordered_json can_create_skill(const QuotaStatus& status);

}  // namespace orrery::quota
