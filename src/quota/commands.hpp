#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "quota/sync.hpp"
#include "quota/token_access.hpp"

namespace orrery::quota {

using Roots = std::vector<std::filesystem::path>;

struct ForceSyncOptions {
  // A sync that takes longer is abandoned and the status on disk is answered.
  std::chrono::milliseconds budget{5000};
  SyncTiming timing{};
  // The clock the budget is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// quota_get: the status for the roots.
framework::Task<Result<nlohmann::ordered_json>> quota_get(Roots roots);

// quota_can_create_skill: {"blocked", "reason", "snapshot"}.
framework::Task<Result<nlohmann::ordered_json>> quota_can_create_skill(Roots roots);

// quota_force_sync: one sync within the budget, then the status from disk. A sync failure other
// than "not signed in" is the reply.
framework::Task<Result<nlohmann::ordered_json>> quota_force_sync(framework::AppHandle app,
                                                                 TokenAccess tokens, bool fresh,
                                                                 Roots roots,
                                                                 ForceSyncOptions options = {});

// quota_report_count: one POST of the count; null without a token.
framework::Task<Result<nlohmann::ordered_json>> quota_report_count(
    TokenAccess tokens, std::int64_t skill_count,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace orrery::quota
