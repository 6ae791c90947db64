/*
 * Follows one runtime child through its event stream. A Reader passes the first announced port to
 * the waiting boot, stores the token, and logs output while keeping the error tail in the shared
 * state. When the child ends, the Reader clears that child's state and treats the end as an
 * expected stop, a start that failed before announcing a port, or a crash. A crash schedules
 * auto_restart_sidecar, or emits "server-crashed" once the strike limit is passed. The EndNotice
 * is raised when the loop's frame goes, however it goes.
 */
#include "sidecar/event_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>

#include "common/utf8.hpp"
#include "logging.hpp"
#include "sidecar/output.hpp"
#include "sidecar/timings.hpp"

namespace orrery::sidecar {
namespace {

constexpr auto target = logging::target::sidecar;

struct Reader {
  framework::AppHandle app;
  SharedSidecarState state;
  std::uint32_t pid;
  std::shared_ptr<PortChannel> port_channel;
  // The port is handed over and the token stored at most once per child; later matching lines are
  // only logged.
  bool port_seen = false;
  bool token_captured = false;

  framework::Task<void> on_stdout(const std::string& raw) {
    const std::string text = utf8_lossy(raw);
    if (!port_seen) {
      if (const auto port = parse_listen_port(text)) {
        // as_tuple in the send below turns a refused send into a returned error rather than an
        // exception, so a closed channel ends nothing here.
        port_seen = true;
        // A boot that no longer listens has closed the channel; the port is then dropped.
        (void)co_await port_channel->async_send(asio::error_code{}, port,
                                                asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    if (!token_captured) {
      if (auto token = parse_loom_token(text)) {
        token_captured = true;
        state->with([&](SidecarState& s) { s.token = std::move(*token); });
        logging::debug(target, "[sidecar] loom token captured");
        // Returning here keeps the line that holds the token out of the log.
        co_return;
      }
    }
    logging::debug(target, "[sidecar stdout] {}", escape_for_log(trim_end(text)));
  }

  void on_stderr(const std::string& raw) {
    auto line = trim_end(utf8_lossy(raw));
    // The log gets control characters spelled out: raw, they would forge lines or drive the
    // terminal that shows the log. The tail keeps the text as written; its page escapes it.
    logging::warn(target, "[sidecar stderr] {}", escape_for_log(line));
    state->with([&](SidecarState& s) { push_stderr_line(s, std::move(line)); });
  }

  void on_end(const framework::ChildEvent& end) {
    logging::warn(target, "[sidecar terminated] code={} signal={}", format_optional(end.code),
                  format_optional(end.signal));
    state->with([&](SidecarState& s) {
      s.last_exit_code = end.code ? std::optional<std::int32_t>(*end.code) : std::nullopt;
    });
    const bool expected = state->with([&](SidecarState& s) {
      // Once the exit has begun every end is one it asked for, whoever stops the runtime.
      bool was_expected = s.exiting;
      // Matching only this pid means a stop asked for another child does not make this end count
      // as expected.
      if (s.expected_shutdown_pid == pid) {
        s.expected_shutdown_pid.reset();
        was_expected = true;
      }
      // Child fields are cleared only if they still describe this child, so a newer child that a
      // restart already started keeps its port and token.
      if (s.child_pid == pid) {
        s.child.reset();
        s.child_end.reset();
        s.child_pid.reset();
        s.port.reset();
        s.child_port.reset();
        s.token.reset();
      }
      return was_expected;
    });
    std::uint32_t current = pid;
    // The global is zeroed only while it still holds this pid; a newer child's pid is left in
    // place.
    SIDECAR_PID.compare_exchange_strong(current, 0);

    if (expected) {
      logging::info(target, "sidecar pid {} terminated during expected shutdown", pid);
      return;
    }
    // No restart is planned for a child that never announced a port; the waiting boot learns of
    // the end through release_port_wait instead.
    if (!port_seen) {
      logging::error(target, "sidecar pid {} exited during boot before announcing a port (code={})",
                     pid, format_optional(end.code));
      return;
    }
    const auto crash_now = supervision_timings().crash_clock();
    // The generation is read in the same guarded call that records the strike; if a manual restart
    // changes it later, auto_restart_sidecar drops this plan.
    const auto [verdict, generation] = state->with([&](SidecarState& s) {
      return std::make_pair(record_crash(s, crash_now), s.restart_generation);
    });
    logging::warn(target, "sidecar exited unexpectedly (strike {}/{})", verdict.strikes,
                  max_crash_restarts);
    if (verdict.within_limit) {
      app.tasks().spawn(auto_restart_sidecar(app, state, generation), "auto_restart_sidecar");
    } else {
      (void)emit_server_crashed(app, "sidecar exited 4+ times in 60 seconds");
    }
  }

  // Tells a boot still waiting for the port that none will come.
  void release_port_wait() {
    if (!port_seen) {
      // A send that the channel refuses, as after the boot stopped listening, is ignored.
      port_channel->try_send(asio::error_code{}, std::nullopt);
    }
  }
};

// Raised however the task ends, a task dropped at exit included: a waiting stop never waits for
// its whole bound in vain.
struct RaiseAtEnd {
  std::shared_ptr<EndNotice> end;
  // The destructor runs on a normal return, on an exception, and when the coroutine frame is
  // destroyed unfinished.
  ~RaiseAtEnd() { end->raise(); }
};

}  // namespace

framework::Task<void> sidecar_event_loop(framework::AppHandle app,
                                         std::unique_ptr<framework::ChildEvents> events,
                                         SharedSidecarState state, std::uint32_t pid,
                                         std::shared_ptr<PortChannel> port_channel,
                                         std::shared_ptr<EndNotice> end) {
  const RaiseAtEnd raise_at_end{std::move(end)};
  Reader reader{std::move(app), std::move(state), pid, std::move(port_channel)};
  for (;;) {
    // An empty event means the stream closed without a Terminated event; the port wait is still
    // released after the loop.
    auto event = co_await events->next();
    if (!event) {
      break;
    }
    switch (event->kind) {
      case framework::ChildEvent::Kind::Stdout:
        co_await reader.on_stdout(event->text);
        break;
      case framework::ChildEvent::Kind::Stderr:
        reader.on_stderr(event->text);
        break;
      case framework::ChildEvent::Kind::Error:
        logging::error(target, "[sidecar error] {}", event->text);
        break;
      case framework::ChildEvent::Kind::Terminated:
        // on_end runs first so the shared state already reflects the end when a waiting boot is
        // woken with no port.
        reader.on_end(*event);
        reader.release_port_wait();
        co_return;
    }
  }
  reader.release_port_wait();
}

framework::Task<void> auto_restart_sidecar(framework::AppHandle app, SharedSidecarState state,
                                           std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, supervision_timings().restart_delay);
  co_await timer.async_wait(asio::use_awaitable);
  // A changed generation means a restart was asked for during the delay, so this planned boot
  // steps aside.
  if (state->with([](SidecarState& s) { return s.restart_generation; }) != generation) {
    logging::info(target, "auto-restart dropped — a restart was asked for meanwhile");
    co_return;
  }
  auto boot = boot_sidecar(app, state);
  const auto outcome = co_await std::move(boot);
  if (outcome) {
    // The window stays where it is, but the grants move to the new runtime's port.
    const auto port = *outcome;
    // The port is set on the main thread and awaited before the event is emitted, so
    // "server-restarted" follows the change.
    co_await app.run_on_main([&app, port] { app.set_remote_port(port); });
    app.emit("server-restarted", *outcome);
    co_return;
  }
  logging::error(target, "auto-restart failed: {}", outcome.error());
  (void)emit_server_crashed(app, outcome.error());
}

Result<void> emit_server_crashed(const framework::AppHandle& app, std::string_view message) {
  // Always returns success.
  app.emit("server-crashed", std::string(message));
  return {};
}

}  // namespace orrery::sidecar
