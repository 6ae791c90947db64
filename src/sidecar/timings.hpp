#pragma once

#include <chrono>
#include <functional>

namespace orrery::sidecar {

// The time rules of supervision in one place. The program runs with the defaults; tests put
// their own in, so that a busy machine cannot turn a slow start into a wrong verdict and the
// rules themselves can be checked without waiting for them.
struct SupervisionTimings {
  std::chrono::milliseconds port_wait{10'000};
  std::chrono::milliseconds health_budget{10'000};
  std::chrono::milliseconds scan_budget{500};
  std::chrono::milliseconds restart_delay{500};
  // The clock the crash window is counted on.
  std::function<std::chrono::steady_clock::time_point()> crash_clock = [] {
    return std::chrono::steady_clock::now();
  };
};

SupervisionTimings supervision_timings();
void set_supervision_timings(SupervisionTimings timings);

}  // namespace orrery::sidecar
