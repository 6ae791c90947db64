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

// The work every way out does before the process ends, whichever way it takes (a quit, a signal,
// the bound, a failed start, a lost display): for the shell, the runtime's orderly stop and the
// sweep of what it left. It runs on a thread of its own, so it needs neither the main loop nor the
// display, and must be bounded itself. Set once at start; until then there is none.
void configure_exit_stop(std::function<void()> stop);

// Starts the exit stop, once; any thread. Arming the watchdog starts it too.
void begin_exit_stop();

// Starts the exit stop if need be and waits until it has finished, at most until the watchdog's
// bound (counted from the first begin). True when it finished (or there is none).
bool finish_exit_stop();

// Names the step the exit is in, for that log line. `step` must outlive the process (a literal).
void exit_step(const char* step);

}  // namespace orrery::framework
