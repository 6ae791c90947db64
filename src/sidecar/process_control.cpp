#include "sidecar/process_control.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "logging.hpp"
#include "platform/process.hpp"
#include "process_discovery/verify.hpp"

namespace orrery::sidecar {

bool pid_is_alive(std::uint32_t pid) {
  return platform::process_alive(pid);
}

void terminate_pid(std::uint32_t pid) {
  platform::kill_process(pid);
}

framework::Task<bool> wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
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

framework::Task<void> sigterm_with_grace(std::uint32_t pid, std::chrono::milliseconds grace) {
  if (!pid_is_alive(pid)) {
    co_return;
  }
  terminate_pid(pid);
  // The wait is awaited on its own: GCC 12 miscompiles co_await inside && conditions.
  const bool gone = co_await wait_for_pid_exit(pid, grace);
  if (!gone && pid_is_alive(pid)) {
    logging::warn(logging::target::sidecar,
                  "sigterm_with_grace: pid {} did not exit, force-killing", pid);
    terminate_pid(pid);
    (void)co_await wait_for_pid_exit(pid, std::chrono::milliseconds(500));
  }
}

framework::Task<bool> sigterm_runtime_with_grace(
    const process_discovery::DetectedInstance& instance, std::chrono::milliseconds grace) {
  const auto pid = instance.pid;
  if (!pid_is_alive(pid)) {
    co_return true;
  }
  const auto seen = process_discovery::runtime_identity(pid);
  if (!seen) {
    logging::warn(logging::target::sidecar,
                  "pid {} no longer names a loom runtime; leaving it alone", pid);
    co_return false;
  }
  terminate_pid(pid);
  const bool gone = co_await wait_for_pid_exit(pid, grace);
  if (!gone && pid_is_alive(pid)) {
    logging::warn(logging::target::sidecar,
                  "sigterm_with_grace: pid {} did not exit, force-killing", pid);
    if (process_discovery::still_names_runtime(pid, *seen)) {
      terminate_pid(pid);
    }
    (void)co_await wait_for_pid_exit(pid, std::chrono::milliseconds(500));
  }
  co_return true;
}

void reset_crash_strikes(const SharedSidecarState& state) {
  state->with([](SidecarState& s) {
    ++s.restart_generation;
    s.crash_strikes = 0;
    s.crash_window_start.reset();
    s.last_crash_at.reset();
  });
}

}  // namespace orrery::sidecar
