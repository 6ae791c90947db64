#pragma once

#include <chrono>

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// Asks the runtime the shell shows to shut down, then kills a runtime of the shell's own that
// stays. Never fails; bounded to about 4 seconds; never needs the main thread.
framework::Task<void> stop_sidecar(SharedSidecarState state);

// The longest the exit's stop takes: a boot in flight settling (3 s), then stop_sidecar with
// the wait for the runtime's end record (5 s).
inline constexpr std::chrono::seconds exit_stop_bound{8};

// For the exit: marks it begun, so that no boot spawns any more and no end counts as a crash,
// waits (bounded) for a boot in flight, then runs stop_sidecar; blocks the calling thread,
// needing no worker of the task runtime.
void shutdown_sidecar_blocking(const SharedSidecarState& state);

// At the very end of the process: kills the shell's runtime if it is still alive, then ends what
// the runtimes left behind (the marked descendants, and what came to this process from another
// session).
void kill_sidecar_at_exit(const SharedSidecarState& state);

// What every way out of the process runs: shutdown_sidecar_blocking, then kill_sidecar_at_exit.
// Needs neither the main thread nor the display.
void stop_runtime_for_exit(const SharedSidecarState& state);

}  // namespace orrery::sidecar
