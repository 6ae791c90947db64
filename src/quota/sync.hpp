#pragma once

#include <array>
#include <chrono>
#include <functional>

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "quota/model.hpp"
#include "quota/token_access.hpp"

namespace orrery::quota {

inline constexpr std::string_view quota_updated_event = "quota://updated";

struct SyncTiming {
  // The whole of one request.
  std::chrono::milliseconds request_timeout{10'000};
  // Before the second and the third attempt.
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::seconds(1),
                                                       std::chrono::seconds(4)};
};

// One sync with the platform: fetches the quota (up to three attempts; 5xx and transport
// failures are retried), stamps it with the local time and the clock skew, saves it and emits
// "quota://updated". A 401 removes the stored token. When the awaiting task is cancelled the
// transfer is aborted and nothing is saved or emitted; nor is anything when `still_wanted`, asked
// just before the save, says no (the sync then fails as cancelled). A sign-out while it runs drops
// the answer: nothing is saved or emitted, and the sync ends as not signed in.
framework::Task<SyncOutcome> sync_quota(framework::AppHandle app, TokenAccess tokens, bool fresh,
                                        SyncTiming timing = {},
                                        std::function<bool()> still_wanted = {});

}  // namespace orrery::quota
