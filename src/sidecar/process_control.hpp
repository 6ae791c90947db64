#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "framework/tasks.hpp"
#include "platform/process.hpp"
#include "process_discovery/instance.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// Pid 0 is not alive; a process of another user is; an ended, unreaped one is not.
bool pid_is_alive(std::uint32_t pid);
// An immediate kill, silent on failure; pid 0 does nothing.
void terminate_pid(std::uint32_t pid);

// Polls every 50 ms until the process is gone or `timeout` has passed; true when it is gone.
framework::Task<bool> wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// Asks a live process to end (SIGTERM) and waits up to `grace` for it; if that same process is
// still there, kills it (SIGKILL) and waits 500 ms more. A stop that did not stop is an error,
// "could not stop pid N: <reason>", where the reason is the system's answer to the signal (for
// example "Operation not permitted") or that the process still runs. The process counts as
// stopped once the pid is gone or names a later process.
framework::Task<Result<void>> stop_process(std::uint32_t pid, platform::ProcessIdentity seen,
                                           std::chrono::milliseconds grace);

// stop_process for whatever process `pid` names now; the outcome is not looked at.
framework::Task<void> sigterm_with_grace(std::uint32_t pid, std::chrono::milliseconds grace);

// stop_process for a runtime of this user, then removes a lock file it left behind.
framework::Task<Result<void>> stop_runtime_process(std::uint32_t pid,
                                                   platform::ProcessIdentity seen,
                                                   std::chrono::milliseconds grace);

// stop_runtime_process for a runtime the scan found, while its pid still names a runtime of this
// user (process_discovery::runtime_identity) and is the process meant: the one that started at
// `shown_start` (start ticks) when a list showed it to the user, whatever its port (0 for a
// runtime that has not bound one yet); else one proven to serve the instance's port
// (process_discovery::prove_instance). Otherwise "pid N is not a known loom instance", and it is
// left alone. A pid that has ended has its lock files removed.
framework::Task<Result<void>> sigterm_runtime_with_grace(
    const process_discovery::DetectedInstance& instance, std::chrono::milliseconds grace,
    std::optional<std::uint64_t> shown_start = std::nullopt);

// Clears the crash window, and drops automatic restarts planned before this call: whoever resets
// the strikes is about to start a runtime of its own.
void reset_crash_strikes(const SharedSidecarState& state);

}  // namespace orrery::sidecar
