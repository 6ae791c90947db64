#pragma once

#include <chrono>

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "quota/sync.hpp"
#include "quota/token_access.hpp"

namespace orrery::quota {

struct LoopTiming {
  std::chrono::milliseconds first_delay{std::chrono::seconds(5)};
  // Counted from the end of each pass.
  std::chrono::milliseconds period{std::chrono::hours(1)};
  SyncTiming sync{};
};

// Keeps the quota cache current while a token is stored: a first pass after `first_delay`, then
// one `period` after each pass ends. Runs until its task is cancelled (at exit).
framework::Task<void> quota_sync_loop(framework::AppHandle app, TokenAccess tokens,
                                      LoopTiming timing = {});

}  // namespace orrery::quota
