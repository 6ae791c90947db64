#pragma once

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "sidecar_state.hpp"

namespace orrery::sidecar {

// Asks the runtime the shell shows to shut down, then kills a runtime of the shell's own that
// stays. Never fails; bounded to about 4 seconds; never needs the main thread.
framework::Task<void> stop_sidecar(SharedSidecarState state);

// Runs stop_sidecar on the task runtime and blocks the calling thread until it is done.
void shutdown_sidecar_blocking(const SharedSidecarState& state);

// At the very end of the process: kills the shell's runtime if it is still alive.
void kill_sidecar_at_exit(const SharedSidecarState& state);

}  // namespace orrery::sidecar
