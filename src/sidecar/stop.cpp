#include "sidecar/stop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>

#include <fmt/core.h>

#include "common/http_client.hpp"
#include "common/utf8.hpp"
#include "framework/child_process.hpp"
#include "logging.hpp"
#include "platform/adopted.hpp"
#include "platform/process.hpp"
#include "process_discovery/lock_files.hpp"
#include "sidecar/end_notice.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/shell_marker.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;
constexpr auto target = logging::target::sidecar;
// How long a stop waits for the runtime's end to be recorded once the process has gone.
constexpr auto end_record_wait = 1s;
// How long the exit waits for what the runtime left behind to be gone.
constexpr auto leftover_wait = 500ms;
// How long the exit waits for a boot in flight to record its runtime and learn its port.
constexpr auto boot_settle_bound = 3s;
// The shutdown requests' own time-outs (2 s each, at most two) and a margin.
constexpr auto requests_bound = 4500ms;

void request_shutdown(std::uint16_t port, const std::optional<std::string>& token) {
  auto client = http::Client::create();
  if (!client) {
    return;
  }
  auto request = http::Request::post(fmt::format("http://127.0.0.1:{}/api/shutdown", port), 2s);
  if (token) {
    request.headers.emplace_back("X-Loom-Token", *token);
  }
  const auto response = client->send(request);
  if (!response) {
    logging::warn(target, "POST /api/shutdown failed: {}", response.error());
  } else if (response->status < 200 || response->status > 299) {
    logging::warn(target, "POST /api/shutdown returned {}", response->status);
  }
}

// Kills through the child handle, waiting at most 500 ms for it.
framework::Task<void> kill_child(std::shared_ptr<framework::ChildProcess> child) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto kill =
      framework::run_on_own_thread([child = std::move(child)] { (void)child->kill(); }, 500ms);
  (void)co_await std::move(kill);
}

// A runtime that had to be killed could not remove its lock file; once its pid names no process
// at all, no other runtime can have written a lock under it.
void forget_lock_of_ended(std::uint32_t pid) {
  if (pid_is_alive(pid)) {
    return;
  }
  if (const auto dir = process_discovery::own_lock_dir()) {
    process_discovery::remove_locks_of(*dir, pid);
  }
}

// "name (pid N), ..." for the log, names escaped: a process chooses its own.
std::string describe_ended(const std::vector<platform::EndedProcess>& ended) {
  std::string text;
  for (const auto& process : ended) {
    text += fmt::format("{}{} (pid {})", text.empty() ? "" : ", ",
                        process.name.empty() ? std::string("?") : escape_for_log(process.name),
                        process.pid);
  }
  return text;
}

}  // namespace

framework::Task<void> stop_sidecar(SharedSidecarState state) {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<framework::ChildProcess> child;
  std::shared_ptr<EndNotice> end;
  std::optional<std::string> token;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> child_port;
  state->with([&](SidecarState& s) {
    pid = s.child_pid;
    if (pid) {
      s.expected_shutdown_pid = pid;
    }
    // Copies, not taken: a stop that overlaps this one (a quit during a restart) still reaches
    // the handle and waits for the same end record.
    child = s.child;
    end = s.child_end;
    token = s.token;
    port = s.port;
    child_port = s.child_port;
  });

  // The token goes only to the child that printed it; another instance the window shows is
  // asked without it. On a thread of its own: the blocking pool may be held by calls that take
  // far longer.
  if (port || child_port) {
    auto request = framework::run_on_own_thread(
        [port, child_port, token] {
          if (child_port) {
            request_shutdown(*child_port, token);
          }
          if (port && port != child_port) {
            request_shutdown(*port, std::nullopt);
          }
        },
        requests_bound);
    (void)co_await std::move(request);
  }

  if (pid && pid_is_alive(*pid)) {
    const bool gone = co_await wait_for_pid_exit(*pid, 1s);
    if (!gone) {
      logging::warn(target, "sidecar pid {} did not exit within grace, force-killing", *pid);
      // Through the handle while there is one: it never hits a pid that was reaped and reused.
      if (child) {
        (void)child->kill();
      } else {
        terminate_pid(*pid);
      }
      (void)co_await wait_for_pid_exit(*pid, 500ms);
      forget_lock_of_ended(*pid);
    }
  }

  if (child) {
    auto kill = kill_child(std::move(child));
    co_await std::move(kill);
  }
  // The exit follows this stop at once: the end goes into the log first.
  if (end) {
    (void)co_await end->wait(end_record_wait);
  }

  state->with([&](SidecarState& s) {
    s.port.reset();
    s.child_port.reset();
    s.child_pid.reset();
    // A runtime spawned meanwhile keeps its own.
    if (child && s.child == child) {
      s.child.reset();
    }
    if (end && s.child_end == end) {
      s.child_end.reset();
    }
  });
  SIDECAR_PID.exchange(0);
}

namespace {

// Marks the exit begun, then lets a boot in flight settle: a spawn under way is recorded, and a
// runtime just spawned announces its port, so that the stop can ask it to shut down. One that
// has no port by then is asked by SIGTERM, which it answers like the request.
framework::Task<void> settle_boot_for_exit(SharedSidecarState state) {
  state->with([](SidecarState& s) { s.exiting = true; });
  const auto deadline = std::chrono::steady_clock::now() + boot_settle_bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto [settled, unannounced] = state->with([](SidecarState& s) {
      const bool waiting_for_port = s.child && !s.port;
      return std::make_pair(!s.spawning && !waiting_for_port, waiting_for_port ? s.child : nullptr);
    });
    if (settled) {
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (unannounced) {
        logging::info(target, "sidecar pid {} announced no port in time; asking it to stop",
                      unannounced->pid());
        unannounced->ask_to_end();
      }
      co_return;
    }
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

framework::Task<void> exit_stop(SharedSidecarState state) {
  auto settle = settle_boot_for_exit(state);
  co_await std::move(settle);
  auto stop = stop_sidecar(std::move(state));
  co_await std::move(stop);
}

}  // namespace

void shutdown_sidecar_blocking(const SharedSidecarState& state) {
  try {
    // Run by this thread itself: workers may be busy, and the exit waits on nothing but the stop.
    framework::tasks().run_here(exit_stop(state));
  } catch (const std::exception& e) {
    logging::error(target, "graceful sidecar stop failed: {}", e.what());
  }
}

void kill_sidecar_at_exit(const SharedSidecarState& state) {
  const auto child_pid = state->with([](SidecarState& s) { return s.child_pid; });
  std::uint32_t pid = child_pid.value_or(0);
  if (pid == 0) {
    pid = SIDECAR_PID.load();
  }
  if (pid != 0) {
    if (pid_is_alive(pid)) {
      logging::warn(target, "RunEvent::Exit catch-all: force-killing sidecar pid {}", pid);
      // An unreaped child of this process still owns its group's number.
      if (platform::parent_pid(pid) == platform::current_process_id()) {
        platform::kill_process_group(pid);
      }
      terminate_pid(pid);
    }
    std::uint32_t expected = pid;
    SIDECAR_PID.compare_exchange_strong(expected, 0);
  }
  // What the runtimes started and left outside their groups is still below this process, its
  // reaper: what carries this shell's marker wherever it is, and whatever came to this process
  // from another session, marked or not (a helper may start with an environment of its own).
  // Only the marked ones are counted as the runtime's: the others that came from another session
  // may be the toolkit's own (the session bus it starts without one, the accessibility services).
  const auto marked =
      platform::end_marked_descendants(shell_marker_name, own_shell_marker(), leftover_wait);
  if (!marked.empty()) {
    logging::warn(target, "ended {} process(es) the runtime left behind: {}", marked.size(),
                  describe_ended(marked));
  }
  const auto adopted = platform::end_adopted_processes(leftover_wait);
  if (!adopted.empty()) {
    logging::info(target,
                  "ended {} other process(es) that came to the shell from another session: {}",
                  adopted.size(), describe_ended(adopted));
  }
  if (pid != 0) {
    forget_lock_of_ended(pid);
  }
}

void stop_runtime_for_exit(const SharedSidecarState& state) {
  shutdown_sidecar_blocking(state);
  kill_sidecar_at_exit(state);
}

}  // namespace orrery::sidecar
