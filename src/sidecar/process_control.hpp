#pragma once

#include <chrono>
#include <cstdint>

#include "framework/tasks.hpp"
#include "process_discovery/instance.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// Pid 0 is not alive; a process of another user is; an ended, unreaped one is not.
bool pid_is_alive(std::uint32_t pid);
// An immediate kill, silent on failure; pid 0 does nothing.
void terminate_pid(std::uint32_t pid);

// Polls every 50 ms until the process is gone or `timeout` has passed; true when it is gone.
framework::Task<bool> wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// Kills a live process, waits up to `grace` for it to go, and kills it once more if it stays.
framework::Task<void> sigterm_with_grace(std::uint32_t pid, std::chrono::milliseconds grace);

// sigterm_with_grace for a runtime the scan found, where each kill first checks that the pid
// still names that runtime; one that does not is logged and left alone. False when it was left
// alone.
framework::Task<bool> sigterm_runtime_with_grace(
    const process_discovery::DetectedInstance& instance, std::chrono::milliseconds grace);

// Clears the crash window, and drops automatic restarts planned before this call: whoever resets
// the strikes is about to start a runtime of its own.
void reset_crash_strikes(const SharedSidecarState& state);

}  // namespace orrery::sidecar
