#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orrery::framework {

// The last resort of the exit: once armed, the process ends `bound` later whatever still runs,
// after logging which step it cut short and running `last_resort`.

// Sets the bound and the last resort; until then the watchdog is never armed.
void configure_exit_watchdog(std::chrono::milliseconds bound, std::function<void()> last_resort);

// Arms the watchdog, with the exit code it ends the process with; any thread. The first call
// counts, later ones do nothing.
void arm_exit_watchdog(std::int32_t code);

// Names the step the exit is in, for that log line. `step` must outlive the process (a literal).
void exit_step(const char* step);

}  // namespace orrery::framework
