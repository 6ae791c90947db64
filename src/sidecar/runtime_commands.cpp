/*
 * Carries out the commands behind the lifecycle window and the instances window: using, stopping,
 * switching to and listing running loom runtimes, and restarting the shell's own runtime or the
 * whole application. Each command that acts on another process first scans again or proves the
 * instance again. Stops go through sigterm_runtime_with_grace, given the start ticks remembered
 * when the list was shown. Restarts reset the crash strikes, then call stop_sidecar and
 * boot_and_show. Commands return JSON null on success or the failure's text.
 */
#include "sidecar/runtime_commands.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "logging.hpp"
#include "process_discovery/scan.hpp"
#include "process_discovery/verify.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/event_loop.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/stop.hpp"
#include "sidecar/timings.hpp"

namespace orrery::sidecar {
namespace {

using json = nlohmann::json;
using framework::Task;
namespace target = logging::target;

// This is the time SIGTERM is given before SIGKILL, for every stop a user asks for here.
constexpr std::chrono::seconds stop_grace{3};

// Fails with an error instead of throwing when the application manages no sidecar state, so each
// command can report the problem.
Result<SharedSidecarState> shared_state(const framework::AppHandle& app) {
  if (auto state = app.try_state<Guarded<SidecarState>>()) {
    return SharedSidecarState(std::move(state));
  }
  return fail("state `state` is not managed");
}

Result<void> refuse_unknown(std::uint32_t pid, std::string_view command) {
  logging::warn(target::commands, "{}: refused unknown pid {}", command, pid);
  return fail(fmt::format("pid {} is not a known loom instance", pid));
}

// The start (ticks) of each process the instance list showed, by pid: Stop on a row acts on the
// process the user saw there, port 0 or not, and on no later one that got its pid.
class ShownRows {
 public:
  // A pid whose identity cannot be read is erased, so a start remembered from an earlier listing
  // is not applied to it, and its stop falls back to port proof.
  void remember(std::uint32_t pid) {
    const auto identity = platform::process_identity(pid);
    const std::lock_guard lock(m_mutex);
    if (identity) {
      m_starts[pid] = identity->start_ticks;
    } else {
      m_starts.erase(pid);
    }
  }
  std::optional<std::uint64_t> start_of(std::uint32_t pid) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_starts.find(pid);
    return it == m_starts.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::uint32_t, std::uint64_t> m_starts;
};

// A function-local static gives one table for the whole process, created on first use and shared
// by the list and stop commands under its mutex.
ShownRows& shown_rows() {
  static ShownRows rows;
  return rows;
}

// Refuses a pid that the scan does not list, so a page cannot stop an arbitrary process; a
// listed pid is ended only while it still names the runtime that was listed. A process that
// outlives the stop is an error, not a success.
Task<Result<void>> stop_known_instance(std::uint32_t pid, std::string_view command) {
  // Each stop scans again, within the scan budget, so that only pids listed at this moment are
  // accepted.
  const auto instances = co_await process_discovery::scan_with_budget(
      process_discovery::scan_blocking, supervision_timings().scan_budget);
  const auto found = std::find_if(instances.begin(), instances.end(),
                                  [pid](const auto& instance) { return instance.pid == pid; });
  if (found == instances.end()) {
    co_return refuse_unknown(pid, command);
  }
  const auto instance = *found;
  // The remembered start is passed when the pid was shown in a list; otherwise the instance must
  // be proven by its port.
  co_return co_await sigterm_runtime_with_grace(instance, stop_grace, shown_rows().start_of(pid));
}

Failure refuse_unknown_port(std::uint16_t port, std::string_view command) {
  logging::warn(target::commands, "{}: refused unknown port {}", command, port);
  return fail(fmt::format("port {} is not a known loom instance", port));
}

// The instance of `instances` on `port` whose process is proven to serve it.
std::optional<process_discovery::ProvenInstance> proven_at_port(
    const std::vector<process_discovery::DetectedInstance>& instances, std::uint16_t port) {
  for (const auto& instance : instances) {
    // Port 0 never matches, so an instance that has not bound a port cannot be chosen this way.
    // Every instance on the port is tried, so a stale entry does not hide a live one listed after
    // it.
    if (port != 0 && instance.port == port) {
      if (auto proven = process_discovery::prove_instance(instance)) {
        return proven;
      }
    }
  }
  return std::nullopt;
}

// Boots, then shows what the boot gave.
Task<Result<std::uint16_t>> boot_and_show(framework::AppHandle app, SharedSidecarState state) {
  // A failed boot or a failed navigation returns that error; on success the booted port is the
  // result.
  const BootOutcome outcome = co_await boot_sidecar(app, state);
  if (!outcome) {
    co_return fail(outcome.error());
  }
  auto navigate = navigate_main_to_port(app, *outcome);
  if (auto shown = co_await std::move(navigate); !shown) {
    co_return fail(shown.error());
  }
  co_return *outcome;
}

// The port is dropped: commands answer only null or the error.
Result<json> null_or(const Result<std::uint16_t>& outcome) {
  if (!outcome) {
    return fail(outcome.error());
  }
  return json(nullptr);
}

}  // namespace

Task<void> close_lifecycle_modal(framework::AppHandle app) {
  // The lambda captures `app` by reference. This holds because the call is awaited at once, while
  // the coroutine frame still owns `app`.
  auto on_main = app.run_on_main([&app] {
    if (const auto window = app.get_window(lifecycle_label)) {
      (void)window->close();
    }
  });
  co_await std::move(on_main);
  lifecycle_detection().with([](auto& detection) { detection.reset(); });
}

Task<Result<json>> lifecycle_use_existing(framework::AppHandle app, SharedSidecarState state,
                                          std::uint16_t port) {
  // Only the instance the window offers, and only while its process still serves that port.
  std::vector<process_discovery::DetectedInstance> offered;
  // Only the instance the lifecycle window detected is considered, so a port that does not match
  // it is refused.
  if (auto detected = lifecycle_detection().copy()) {
    offered.push_back(std::move(*detected));
  }
  const auto proven = proven_at_port(offered, port);
  if (!proven) {
    co_return refuse_unknown_port(port, "lifecycle_use_existing");
  }
  // The previous port and external instance are returned from the guarded block so that they can
  // be put back if the navigation fails.
  const auto remembered = state->with([&proven](SidecarState& s) {
    const auto before = std::make_pair(s.port, s.external);
    s.port = proven->port;
    s.external = *proven;
    return before;
  });
  auto navigate = navigate_main_to_port(app, port);
  if (auto shown = co_await std::move(navigate); !shown) {
    // The state is restored so that it does not name an instance the main window failed to show.
    state->with([&remembered](SidecarState& s) {
      s.port = remembered.first;
      s.external = remembered.second;
    });
    co_return fail(shown.error());
  }
  // The window is closed only after the navigation succeeds; on failure it stays open so the user
  // can choose again.
  co_await close_lifecycle_modal(app);
  co_return json(nullptr);
}

Task<Result<json>> lifecycle_stop_existing(framework::AppHandle app, std::uint32_t pid) {
  // When the stop fails, the window stays open and no runtime of the shell's own is booted.
  if (auto stopped = co_await stop_known_instance(pid, "lifecycle_stop_existing"); !stopped) {
    co_return fail(stopped.error());
  }
  co_await close_lifecycle_modal(app);
  auto state = shared_state(app);
  if (!state) {
    co_return fail(state.error());
  }
  // The strikes are reset before the stop so that an automatic restart planned earlier is dropped
  // and cannot start a second runtime beside the one booted here.
  reset_crash_strikes(*state);
  co_await stop_sidecar(*state);
  const auto outcome = co_await boot_and_show(app, *state);
  co_return null_or(outcome);
}

Task<Result<json>> lifecycle_run_alongside(framework::AppHandle app) {
  co_await close_lifecycle_modal(app);
  auto state = shared_state(app);
  if (!state) {
    co_return fail(state.error());
  }
  (*state)->with([](SidecarState& s) { s.bypass_scan_once = true; });
  const auto outcome = co_await boot_and_show(app, *state);
  co_return null_or(outcome);
}

Task<Result<nlohmann::ordered_json>> list_loom_instances(SharedSidecarState state) {
  // The own pid is read before the scan. An entry is marked is_self when it is this child or its
  // source is AppShell.
  const auto own_pid = state->with([](const SidecarState& s) { return s.child_pid; });
  const auto instances = co_await process_discovery::scan_with_budget(
      process_discovery::scan_blocking, supervision_timings().scan_budget);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& instance : instances) {
    // Each listed pid is remembered with its current start ticks. Rows from earlier listings that
    // this scan no longer shows stay in the table.
    shown_rows().remember(instance.pid);
    nlohmann::ordered_json entry;
    entry["pid"] = instance.pid;
    entry["port"] = instance.port;
    entry["source"] = process_discovery::source_text(instance.source);
    entry["source_short"] = process_discovery::source_short(instance.source);
    entry["started_at"] = instance.started_at;
    entry["is_self"] = (own_pid && *own_pid == instance.pid) ||
                       instance.source == process_discovery::InstanceSource::AppShell;
    list.push_back(std::move(entry));
  }
  co_return list;
}

Task<Result<json>> switch_to_loom_instance(framework::AppHandle app, std::uint16_t port) {
  const auto instances = co_await process_discovery::scan_with_budget(
      process_discovery::scan_blocking, supervision_timings().scan_budget);
  // The port must be proven at this moment; a stale or guessed port is refused before any
  // navigation.
  if (!proven_at_port(instances, port)) {
    co_return refuse_unknown_port(port, "switch_to_loom_instance");
  }
  auto navigate = navigate_main_to_port(app, port);
  if (auto shown = co_await std::move(navigate); !shown) {
    co_return fail(shown.error());
  }
  co_return json(nullptr);
}

Task<Result<json>> stop_loom_instance(std::uint32_t pid) {
  if (auto stopped = co_await stop_known_instance(pid, "stop_loom_instance"); !stopped) {
    co_return fail(stopped.error());
  }
  co_return json(nullptr);
}

Task<Result<std::uint16_t>> restart_sidecar_and_reload(framework::AppHandle app) {
  auto state = shared_state(app);
  if (!state) {
    co_return fail(state.error());
  }
  // This follows the same order as lifecycle_stop_existing: reset the strikes, stop, then boot and
  // show.
  reset_crash_strikes(*state);
  co_await stop_sidecar(*state);
  co_return co_await boot_and_show(app, *state);
}

Task<void> manual_restart_task(framework::AppHandle app) {
  // The task returns nothing, so a failure is reported only through the log and the crashed event.
  const auto outcome = co_await restart_sidecar_and_reload(app);
  if (!outcome) {
    logging::error(target::commands, "manual restart failed: {}", outcome.error());
    (void)emit_server_crashed(app, outcome.error());
  }
}

Task<Result<json>> restart_app(framework::AppHandle app) {
  // The sidecar is stopped only when the state is managed, but the restart is requested in either
  // case.
  if (auto state = shared_state(app)) {
    co_await stop_sidecar(*state);
  }
  app.request_restart();
  co_return json(nullptr);
}

}  // namespace orrery::sidecar
