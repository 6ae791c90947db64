#pragma once

#include <chrono>
#include <cstdint>

#include "framework/tasks.hpp"
#include "sidecar_state.hpp"

namespace orrery::sidecar {

// Pid 0 is not alive; a process of another user is; an ended, unreaped one is not.
bool pid_is_alive(std::uint32_t pid);
// An immediate kill, silent on failure; pid 0 does nothing.
void terminate_pid(std::uint32_t pid);

// Polls every 50 ms until the process is gone or `timeout` has passed; true when it is gone.
framework::Task<bool> wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// Kills a live process, waits up to `grace` for it to go, and kills it once more if it stays.
framework::Task<void> sigterm_with_grace(std::uint32_t pid, std::chrono::milliseconds grace);

void reset_crash_strikes(const SharedSidecarState& state);

}  // namespace orrery::sidecar
