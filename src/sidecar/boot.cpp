#include "sidecar/boot.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "common/http_client.hpp"
#include "context/config.hpp"
#include "framework/app_scheme.hpp"
#include "framework/child_process.hpp"
#include "logging.hpp"
#include "platform/process.hpp"
#include "process_discovery/scan.hpp"
#include "process_discovery/verify.hpp"
#include "sidecar/end_notice.hpp"
#include "sidecar/event_loop.hpp"
#include "sidecar/orphans.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/shell_marker.hpp"
#include "sidecar/stop.hpp"
#include "sidecar/timings.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;
using process_discovery::DetectedInstance;
using process_discovery::InstanceSource;
constexpr auto target = logging::target::sidecar;

constexpr auto health_request_timeout = 1s;
constexpr auto health_retry = 200ms;
constexpr auto probe_timeout = 700ms;

// One boot at a time: the record holds one child, and a spawn by an overlapping boot would take
// the record away from the first one's child.
class BootGate {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  explicit BootGate(asio::any_io_executor executor) : m_slot(std::move(executor), 1) {}
  framework::Task<void> acquire() {
    co_await m_slot.async_send(asio::error_code{}, true, asio::use_awaitable);
  }
  void release() {
    m_slot.try_receive([](asio::error_code, bool) {});
  }

 private:
  Channel m_slot;
};

BootGate& boot_gate() {
  static BootGate gate(framework::tasks().executor());
  return gate;
}

struct GateHold {
  ~GateHold() { boot_gate().release(); }
};

std::string health_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/api/health", port);
}

// The status of GET `url`, or nothing when there was no answer.
std::optional<long> get_status(http::Client& client, const std::string& url,
                               std::chrono::milliseconds timeout) {
  const auto response = client.send(http::Request::get(url, timeout));
  if (!response) {
    return std::nullopt;
  }
  return response->status;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Whether a runtime answers health on `port`, checked once.
framework::Task<bool> answers_health(std::uint16_t port) {
  auto request = framework::tasks().spawn_blocking([url = health_url(port)] {
    auto client = http::Client::create();
    if (!client) {
      return false;
    }
    // Any 2xx: the process behind the port was proven ours before the question was asked.
    const auto response = client->send(http::Request::get(url, probe_timeout));
    return response && is_success(response->status);
  });
  co_return co_await std::move(request);
}

// A candidate that passed its probe, with the process proven to serve its port.
struct Healthy {
  DetectedInstance instance;
  process_discovery::ProvenInstance proven;
};

framework::Task<std::vector<Healthy>> probe(const std::vector<DetectedInstance>& candidates) {
  std::vector<Healthy> healthy;
  for (const auto& candidate : candidates) {
    if (candidate.source == InstanceSource::AppShell || candidate.port == 0) {
      continue;
    }
    // Whatever answers on a port is not asked, offered or adopted unless our runtime holds it.
    auto proven = process_discovery::prove_instance(candidate);
    if (!proven) {
      logging::warn(target,
                    "ignoring loom candidate at port {} pid {} — it does not serve that port",
                    candidate.port, candidate.pid);
      continue;
    }
    auto check = answers_health(candidate.port);
    const bool runtime = co_await std::move(check);
    if (runtime) {
      healthy.push_back(Healthy{candidate, std::move(*proven)});
    } else {
      logging::warn(target,
                    "ignoring stale loom candidate at port {} pid {} — /api/health did not respond",
                    candidate.port, candidate.pid);
    }
  }
  co_return healthy;
}

framework::Task<std::string> standing_choice(const framework::AppHandle& app) {
  const auto source = app.try_state<LifecycleDefaultSource>();
  if (!source || !source->read) {
    co_return "ask";
  }
  try {
    auto read = source->read();
    co_return co_await std::move(read);
  } catch (const std::exception&) {
    co_return "ask";
  }
}

void set_detection(const DetectedInstance& instance) {
  lifecycle_detection().with([&](auto& slot) { slot = instance; });
}

framework::Task<BootOutcome> ask(const framework::AppHandle& app, const DetectedInstance& found) {
  set_detection(found);
  bool existed = false;
  bool built = false;
  auto on_main = app.run_on_main([&] {
    if (auto window = app.get_window(lifecycle_label)) {
      existed = true;
      (void)window->show();
      (void)window->set_focus();
      return;
    }
    framework::WindowConfig config;
    config.label = std::string(lifecycle_label);
    config.title = "Zezud Loom is already running";
    config.url = framework::app_url("lifecycle.html");
    config.width = 720;
    config.height = 320;
    config.min_width = 720;
    config.min_height = 320;
    const auto window = app.create_window(config);
    built = window.ok();
    if (!window) {
      logging::warn(target, "could not open the lifecycle window: {}", window.error());
    }
  });
  co_await std::move(on_main);
  if (existed) {
    (void)emit_lifecycle_detected(app, found);
  } else if (built) {
    set_detection(found);
    (void)emit_lifecycle_detected(app, found);
  }
  co_return fail(std::string(lifecycle_modal_pending));
}

framework::Task<BootOutcome> wait_for_port(std::shared_ptr<PortChannel> channel,
                                           const SharedSidecarState& state) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, supervision_timings().port_wait);
  auto outcome =
      co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // A port announced from now on is dropped by the reader.
  channel->close();
  if (outcome.index() == 1) {
    co_return fail("timed out waiting for LISTEN_PORT from sidecar");
  }
  const auto [ec, port] = std::get<0>(outcome);
  if (!ec && port) {
    state->with([&](SidecarState& s) {
      s.port = *port;
      s.child_port = *port;
    });
    co_return *port;
  }
  const auto code = state->with([](SidecarState& s) { return s.last_exit_code; });
  if (code) {
    co_return fail(fmt::format("sidecar exited before announcing port (exit code {})", *code));
  }
  co_return fail("sidecar exited before announcing port");
}

// The health client, built on the blocking pool while the runtime starts up, so that the check
// can go out as soon as the port is known.
struct ClientBuild {
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  explicit ClientBuild(asio::any_io_executor executor) : done(std::move(executor), 1) {}
  std::shared_ptr<http::Client> client;
  std::string error;
  Done done;
};

std::shared_ptr<ClientBuild> start_client_build(asio::any_io_executor executor) {
  auto build = std::make_shared<ClientBuild>(std::move(executor));
  framework::tasks().post_blocking([build] {
    auto client = http::Client::create();
    if (client) {
      build->client = std::make_shared<http::Client>(std::move(*client));
    } else {
      build->error = client.error();
    }
    build->done.try_send(asio::error_code{}, true);
  });
  return build;
}

framework::Task<BootOutcome> wait_for_health(std::uint16_t port,
                                             std::shared_ptr<ClientBuild> build) {
  const auto url = health_url(port);
  (void)co_await build->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  const auto shared_client = build->client;
  if (!shared_client) {
    co_return fail("http client build failed: " + build->error);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto health_budget = supervision_timings().health_budget;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < health_budget) {
    auto request = framework::tasks().spawn_blocking(
        [shared_client, url] { return get_status(*shared_client, url, health_request_timeout); });
    const auto status = co_await std::move(request);
    if (status && is_success(*status)) {
      logging::info(target, "sidecar healthy on port {}", port);
      co_return port;
    }
    timer.expires_after(health_retry);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return fail(
      fmt::format("sidecar health check timed out after {} ms ({})", health_budget.count(), url));
}

framework::Task<BootOutcome> spawn_and_wait(const framework::AppHandle& app,
                                            const SharedSidecarState& state) {
  logging::info(target, "spawning sidecar `{}` --port 0", sidecar_name);
  const auto program = framework::resolve_sidecar(sidecar_name, build::installed_runtime_dir);
  if (!program) {
    co_return fail("sidecar lookup failed: " + program.error());
  }
  // One runtime of this shell at a time: a child still recorded (a boot that timed out, or one
  // started by a restart that overlapped) is stopped before another takes its place.
  const auto previous = state->with(
      [](SidecarState& s) { return s.child ? s.child_pid : std::optional<std::uint32_t>(); });
  if (previous) {
    logging::info(target, "stopping sidecar pid {} before spawning another", *previous);
    co_await stop_sidecar(state);
  }
  // The runtime writes "app-shell" into its lock file; the marker lets a later start of the
  // shell recognise it as an orphan once this process has gone.
  std::map<std::string, std::string> env;
  env["ORRERY_LOOM_SOURCE"] = "app-shell";
  env[std::string(shell_marker_name)] = own_shell_marker();
  std::vector<std::string> args;
  args.emplace_back("--port");
  args.emplace_back("0");
  const auto executor = co_await asio::this_coro::executor;
  // The exit's stop waits for a spawn that passed this check, so whatever starts here is
  // recorded before it looks, and nothing starts once it has begun.
  const bool exiting = state->with([](SidecarState& s) {
    s.spawning = !s.exiting;
    return s.exiting;
  });
  if (exiting) {
    co_return fail(std::string(exit_in_progress));
  }
  auto spawned = framework::spawn_child(*program, args, env, executor);
  if (!spawned) {
    state->with([](SidecarState& s) { s.spawning = false; });
    co_return fail("sidecar spawn failed: " + spawned.error());
  }
  const std::uint32_t pid = spawned->child->pid();
  auto end = std::make_shared<EndNotice>();
  state->with([&](SidecarState& s) {
    s.spawning = false;
    s.child = spawned->child;
    s.child_end = end;
    s.child_pid = pid;
    s.port.reset();
    s.child_port.reset();
    s.token.reset();
    s.stderr_tail.clear();
    s.last_exit_code.reset();
  });
  SIDECAR_PID.exchange(pid);
  auto client_build = start_client_build(executor);
  auto channel = std::make_shared<PortChannel>(executor, 1);
  app.tasks().spawn(
      sidecar_event_loop(app, std::move(spawned->events), state, pid, channel, std::move(end)),
      "sidecar_event_loop");

  auto port_wait_task = wait_for_port(channel, state);
  const auto port = co_await std::move(port_wait_task);
  if (!port) {
    co_return port;
  }
  co_return co_await wait_for_health(*port, std::move(client_build));
}

framework::Task<BootOutcome> boot_unguarded(framework::AppHandle app, SharedSidecarState state) {
  // 1. A port the user chose, while the process chosen still serves it.
  const auto external =
      state->with([](SidecarState& s) { return std::exchange(s.external, std::nullopt); });
  if (external) {
    const bool proven = process_discovery::still_proven(*external);
    bool alive = false;
    if (proven) {
      auto check = answers_health(external->port);
      alive = co_await std::move(check);
    }
    if (!alive) {
      // The adopted instance has gone since it was chosen: showing its port again would only
      // show a refused connection, or whoever holds the port now, so the shell starts its own
      // runtime at once.
      if (proven) {
        logging::warn(target,
                      "external loom instance on port {} did not answer /api/health — spawning "
                      "our own sidecar",
                      external->port);
      } else {
        logging::warn(target,
                      "external loom instance on port {} is no longer served by pid {} — "
                      "spawning our own sidecar",
                      external->port, external->pid);
      }
      co_return co_await spawn_and_wait(app, state);
    }
    logging::info(target, "sidecar spawn skipped — using external loom instance on port {}",
                  external->port);
    state->with([&](SidecarState& s) {
      s.port = external->port;
      s.child_pid.reset();
    });
    SIDECAR_PID.exchange(0);
    co_return external->port;
  }

  // What a shell that was killed left behind goes first, whatever the scan finds in time.
  co_await end_left_by_gone_shells();

  // 2. Scan gate.
  const bool bypass =
      state->with([](SidecarState& s) { return std::exchange(s.bypass_scan_once, false); });
  std::vector<DetectedInstance> candidates;
  if (bypass) {
    logging::info(target, "sidecar spawn: bypass_scan_once active, skipping lifecycle gate");
  } else {
    auto scan = process_discovery::scan_with_budget(process_discovery::scan_blocking,
                                                    supervision_timings().scan_budget);
    candidates = co_await std::move(scan);
  }

  // 3 and 4. Orphans of an earlier shell, then probes of the others.
  co_await end_orphans(candidates);
  const auto healthy = co_await probe(candidates);

  // 5 to 7. Exactly one healthy instance: the standing choice, or ask. Each acts only while its
  // process still serves the port.
  if (healthy.size() == 1 && !process_discovery::still_proven(healthy.front().proven)) {
    logging::warn(target, "loom instance at port {} pid {} has gone since its probe",
                  healthy.front().instance.port, healthy.front().instance.pid);
  } else if (healthy.size() == 1) {
    const auto& found = healthy.front().instance;
    logging::info(target, "sidecar spawn paused — external instance detected at port {} pid {}",
                  found.port, found.pid);
    const auto choice = co_await standing_choice(app);
    if (choice == "run-alongside") {
      logging::info(target, "lifecycleDefault=run-alongside — proceeding with normal spawn");
    } else if (choice == "use-existing") {
      logging::info(target, "lifecycleDefault=use-existing — using port {} without modal",
                    found.port);
      state->with([&](SidecarState& s) { s.port = found.port; });
      auto shown = navigate_main_to_port(app, found.port);
      (void)co_await std::move(shown);
      co_return found.port;
    } else if (choice == "stop-and-replace") {
      logging::info(target, "lifecycleDefault=stop-and-replace — SIGTERM pid {}", found.pid);
      (void)co_await sigterm_runtime_with_grace(found, 3s);
    } else {
      co_return co_await ask(app, found);
    }
  }

  // 8 to 10.
  co_return co_await spawn_and_wait(app, state);
}

}  // namespace

Guarded<std::optional<DetectedInstance>>& lifecycle_detection() {
  static Guarded<std::optional<DetectedInstance>> slot;
  return slot;
}

nlohmann::ordered_json serialize_detected_instance(const DetectedInstance& instance) {
  nlohmann::ordered_json out;
  out["pid"] = instance.pid;
  out["port"] = instance.port;
  out["startedAt"] = instance.started_at;
  out["source"] = process_discovery::source_text(instance.source);
  out["cmdline"] = instance.cmdline;
  return out;
}

Result<void> emit_lifecycle_detected(const framework::AppHandle& app,
                                     const DetectedInstance& instance) {
  app.emit("lifecycle://detected", serialize_detected_instance(instance));
  return {};
}

framework::Task<Result<void>> navigate_main_to_port(framework::AppHandle app, std::uint16_t port) {
  const auto url = fmt::format("http://127.0.0.1:{}/", port);
  Result<void> result = fail("main window not found");
  auto on_main = app.run_on_main([&] {
    const auto main = app.get_window("main");
    if (!main) {
      return;
    }
    // The runtime's pages hold their grants on this port from now on, and no other.
    const auto trusted = app.remote_port();
    app.set_remote_port(port);
    if (const auto navigated = main->navigate(url); !navigated) {
      app.set_remote_port(trusted);
      result = fail("navigate failed: " + navigated.error());
      return;
    }
    result = {};
    (void)main->show();
    (void)main->set_focus();
  });
  if (!co_await std::move(on_main)) {
    co_return fail("main window not found");
  }
  co_return result;
}

framework::Task<BootOutcome> boot_sidecar(framework::AppHandle app, SharedSidecarState state) {
  co_await boot_gate().acquire();
  const GateHold hold;
  auto boot = boot_unguarded(app, std::move(state));
  auto outcome = co_await std::move(boot);
  if (!outcome && outcome.error() != lifecycle_modal_pending) {
    // No runtime of ours answers now: whatever holds its port next is not ours.
    co_await app.run_on_main([&app] { app.set_remote_port(std::nullopt); });
  }
  co_return outcome;
}

}  // namespace orrery::sidecar
