/*
 * Stops processes by pid with a polite signal, a grace period and then a forced kill, checking
 * before each signal that the pid still names the process first seen through its identity, so that
 * a pid taken over by a later process is left alone. wait_for_pid_exit polls on the coroutine's
 * executor and stop_process is built on it. stop_runtime_process adds lock-file cleanup, and
 * sigterm_runtime_with_grace first proves that the pid is the runtime meant. reset_crash_strikes
 * changes the shared sidecar state inside its guarded block.
 */
#include "sidecar/process_control.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/core.h>

#include "logging.hpp"
#include "platform/process.hpp"
#include "process_discovery/lock_files.hpp"
#include "process_discovery/verify.hpp"

namespace orrery::sidecar {

bool pid_is_alive(std::uint32_t pid) {
  return platform::process_alive(pid);
}

void terminate_pid(std::uint32_t pid) {
  platform::kill_process(pid);
}

// Liveness is checked before the deadline, so a zero timeout still reports a process that is
// already gone. The answer is the last observation: with a 120 ms timeout the checks fall at about
// 0, 50, 100 and 150 ms, and a process that ends after the last check reads as not gone.
framework::Task<bool> wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // The timer runs on the current coroutine's executor, so each pause suspends the task instead of
  // blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const bool gone = !pid_is_alive(pid);
    if (gone || std::chrono::steady_clock::now() - start >= timeout) {
      co_return gone;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

framework::Task<Result<void>> stop_process(std::uint32_t pid, platform::ProcessIdentity seen,
                                           std::chrono::milliseconds grace) {
  // A pid that no longer names `seen` counts as already stopped, and success is returned without
  // any signal being sent.
  if (!process_discovery::same_process(pid, seen)) {
    co_return Result<void>{};
  }
  // A signal that could not be sent is not waited for: nothing is on its way.
  auto sent = platform::send_stop_signal(pid, platform::StopSignal::Terminate);
  if (sent) {
    // The wait is awaited on its own: GCC 12 miscompiles co_await inside && conditions.
    (void)co_await wait_for_pid_exit(pid, grace);
  }
  // This is checked again instead of relying on the wait's answer, so that a pid reused by a later
  // process during the grace is not killed.
  if (process_discovery::same_process(pid, seen)) {
    logging::warn(logging::target::sidecar,
                  "sigterm_with_grace: pid {} did not exit, force-killing", pid);
    // `sent` is overwritten, so the final error reports the kill's result rather than the
    // terminate's.
    sent = platform::send_stop_signal(pid, platform::StopSignal::Kill);
    if (sent) {
      (void)co_await wait_for_pid_exit(pid, std::chrono::milliseconds(500));
    }
  }
  if (process_discovery::same_process(pid, seen)) {
    // When the last signal went out, the failure is that the process outlived it; otherwise it is
    // the system's error text for that signal.
    const std::string reason = sent ? std::string("it is still running") : sent.error();
    logging::warn(logging::target::sidecar, "could not stop pid {}: {}", pid, reason);
    co_return fail(fmt::format("could not stop pid {}: {}", pid, reason));
  }
  co_return Result<void>{};
}

// The identity is read at this moment, so whatever process holds the pid now is the one stopped. A
// pid whose identity cannot be read is left alone.
framework::Task<void> sigterm_with_grace(std::uint32_t pid, std::chrono::milliseconds grace) {
  if (!pid_is_alive(pid)) {
    co_return;
  }
  if (auto seen = platform::process_identity(pid)) {
    (void)co_await stop_process(pid, std::move(*seen), grace);
  }
}

framework::Task<Result<void>> stop_runtime_process(std::uint32_t pid,
                                                   platform::ProcessIdentity seen,
                                                   std::chrono::milliseconds grace) {
  if (auto stopped = co_await stop_process(pid, std::move(seen), grace); !stopped) {
    co_return stopped;
  }
  // Locks are removed only after a stop that succeeded; a failed stop returns early and leaves
  // them in place.
  if (const auto dir = process_discovery::own_lock_dir()) {
    process_discovery::remove_locks_of(*dir, pid);
  }
  co_return Result<void>{};
}

namespace {

// The process `instance` names, when it is the one meant (see sigterm_runtime_with_grace).
std::optional<platform::ProcessIdentity> meant_process(
    const process_discovery::DetectedInstance& instance, std::optional<std::uint64_t> shown_start) {
  auto identity = process_discovery::runtime_identity(instance.pid);
  if (!identity) {
    return std::nullopt;
  }
  // With a shown start, only the start ticks must match and the port is not proven, so a row
  // listed with port 0 can still be stopped. Different ticks mean the pid now names another
  // process.
  if (shown_start) {
    return identity->start_ticks == *shown_start ? identity : std::nullopt;
  }
  // The proven identity is handed on, so the stop compares the pid against the very process that
  // was proven to serve the port.
  auto proven = process_discovery::prove_instance(instance);
  if (!proven) {
    return std::nullopt;
  }
  return std::move(proven->identity);
}

}  // namespace

framework::Task<Result<void>> sigterm_runtime_with_grace(
    const process_discovery::DetectedInstance& instance, std::chrono::milliseconds grace,
    std::optional<std::uint64_t> shown_start) {
  const auto pid = instance.pid;
  // A pid that has already ended has its locks removed and is reported as success, because there
  // is nothing left to stop.
  if (!pid_is_alive(pid)) {
    if (const auto dir = process_discovery::own_lock_dir()) {
      process_discovery::remove_locks_of(*dir, pid);
    }
    co_return Result<void>{};
  }
  auto meant = meant_process(instance, shown_start);
  if (!meant) {
    logging::warn(logging::target::sidecar,
                  "pid {} is not the loom runtime listed on port {}; leaving it alone", pid,
                  instance.port);
    co_return fail(fmt::format("pid {} is not a known loom instance", pid));
  }
  co_return co_await stop_runtime_process(pid, std::move(*meant), grace);
}

// The generation is bumped in the same guarded block that clears the window, so no reader sees
// cleared strikes under the old generation.
void reset_crash_strikes(const SharedSidecarState& state) {
  state->with([](SidecarState& s) {
    ++s.restart_generation;
    s.crash_strikes = 0;
    s.crash_window_start.reset();
    s.last_crash_at.reset();
  });
}

}  // namespace orrery::sidecar
