#pragma once

// Update checks, the download and installation, cancel, and the daily check loop.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "preferences/updater_facility.hpp"
#include "preferences/updater_state.hpp"

namespace orrery::preferences {

inline constexpr std::string_view event_check_result = "updater://check-result";
inline constexpr std::string_view event_available = "updater://available";
inline constexpr std::string_view event_error = "updater://error";
inline constexpr std::string_view event_progress = "updater://progress";
inline constexpr std::string_view event_restart_required = "updater://restart-required";

// The release the update server offers, none, or the error text.
framework::Task<Result<std::optional<Release>>> fetch_update(framework::AppHandle app);

// One check; answers from the status without asking the server while another update
// operation runs.
framework::Task<Result<UpdateCheckResult>> run_update_check(framework::AppHandle app);

// Records the current UTC time as "updates.lastCheckedAt" (only logged when refused).
framework::Task<void> persist_last_checked_at(framework::AppHandle app);

void emit_update_check_result(const framework::AppHandle& app, std::string_view event,
                              const UpdateCheckResult& result);

// Replies null once the package is installed, else the error text.
framework::Task<Result<nlohmann::json>> download_and_install_update(framework::AppHandle app);

// Sets the cancel flag and starts the task that turns a Downloading status back to Idle.
Result<void> cancel_update(const framework::AppHandle& app);

struct UpdateLoopTiming {
  std::chrono::milliseconds store_wait{60'000};
  std::chrono::milliseconds day{86'400'000};
  std::chrono::milliseconds retry{3'600'000};
  // A check is due when the last one lies this far back.
  std::chrono::seconds max_age{86'400};
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Waits out one pause; none: the runtime's timer. Tests hear the real lengths through it.
  std::function<framework::Task<void>(std::chrono::milliseconds)> pause = nullptr;
};

// Checks once a day while "updates.autoCheck" holds; never returns, except at once in a copy
// whose updates come from a package manager.
framework::Task<void> auto_update_check_loop(framework::AppHandle app,
                                             UpdateLoopTiming timing = {});

}  // namespace orrery::preferences
