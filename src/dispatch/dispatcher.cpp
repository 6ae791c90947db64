/*
 * Answers the shell's IPC commands. invoke_dispatcher matches the name, offers the command to the
 * account, updates and quota handlers in that order, and then serves the rest itself. Commands
 * that wait on settings, the sidecar or the main thread run as tasks through spawn_command, each
 * reading its managed records and arguments first and failing with the first error it meets.
 * run_inline takes what remains: it answers quick queries at once and sends the desktop openers to
 * the blocking pool through open_off_main.
 */
#include "dispatch/dispatcher.hpp"

#include <memory>

#include "commands.hpp"
#include "dispatch/account.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/quota.hpp"
#include "dispatch/support.hpp"
#include "dispatch/updates.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/tasks.hpp"
#include "platform/opener.hpp"
#include "preferences/preferences_window.hpp"
#include "preferences/settings.hpp"
#include "preferences/settings_commands.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/runtime_commands.hpp"

namespace orrery {
namespace {

using json = nlohmann::json;
using dispatch::managed;
using dispatch::reply;
using dispatch::spawn_command;
using framework::InvokeRequest;
using framework::Task;

// The sidecar record is managed under "state" as a guarded value. It is wrapped into the shared
// handle that the sidecar and command functions take, or the lookup's error is passed on.
Result<SharedSidecarState> sidecar_state(const InvokeRequest& request) {
  auto record = managed<Guarded<SidecarState>>(request, "state");
  if (!record) {
    return fail(record.error());
  }
  return SharedSidecarState(std::move(*record));
}

Task<Result<json>> open_preferences_task(InvokeRequest& request) {
  auto tab = optional_arg<std::string>(request.args, request.command, "tab");
  if (!tab) {
    co_return fail(tab.error());
  }
  // Stays a failure if the main-thread closure never runs, so the command cannot report success
  // unless the window call actually ran.
  Result<void> opened = fail("the main thread is gone");
  // The closure captures by reference. This relies on the task awaiting it before `opened`, `tab`
  // or `request` go out of scope.
  auto on_main = request.app.run_on_main(
      [&] { opened = preferences::open_preferences_window(request.app, *tab); });
  co_await std::move(on_main);
  if (!opened) {
    co_return fail(opened.error());
  }
  // Success carries JSON null.
  co_return json(nullptr);
}

Task<Result<json>> get_settings_task(InvokeRequest& request) {
  auto store = managed<preferences::SettingsStore>(request, "store");
  if (!store) {
    co_return fail(store.error());
  }
  co_return co_await preferences::get_settings(*store);
}

// The store is checked before the arguments, so a missing store is reported even when the
// arguments are also bad. The value may be any JSON, null included, and is passed on without a
// type check.
Task<Result<json>> set_setting_task(InvokeRequest& request) {
  auto store = managed<preferences::SettingsStore>(request, "store");
  if (!store) {
    co_return fail(store.error());
  }
  auto key = required_arg<std::string>(request.args, request.command, "key");
  if (!key) {
    co_return fail(key.error());
  }
  auto value = required_arg<json>(request.args, request.command, "value");
  if (!value) {
    co_return fail(value.error());
  }
  co_return co_await preferences::set_setting(*store, std::move(*key), std::move(*value));
}

Task<Result<json>> reset_settings_task(InvokeRequest& request) {
  auto store = managed<preferences::SettingsStore>(request, "store");
  if (!store) {
    co_return fail(store.error());
  }
  co_return co_await preferences::reset_settings(*store);
}

// Needs both the settings store and the autostart plugin, and `enabled` must be a JSON boolean.
Task<Result<json>> set_autostart_task(InvokeRequest& request) {
  auto store = managed<preferences::SettingsStore>(request, "store");
  if (!store) {
    co_return fail(store.error());
  }
  auto autostart = managed<framework::plugins::Autostart>(request, "autostart");
  if (!autostart) {
    co_return fail(autostart.error());
  }
  auto enabled = required_arg<bool>(request.args, request.command, "enabled");
  if (!enabled) {
    co_return fail(enabled.error());
  }
  co_return co_await preferences::set_autostart(*store, *autostart, *enabled);
}

Task<Result<json>> lifecycle_use_existing_task(InvokeRequest& request) {
  // The port is validated as a u16 before the sidecar state is looked up, so a bad port is
  // reported first.
  auto port = required_arg<std::uint16_t>(request.args, request.command, "port");
  if (!port) {
    co_return fail(port.error());
  }
  auto state = sidecar_state(request);
  if (!state) {
    co_return fail(state.error());
  }
  co_return co_await sidecar::lifecycle_use_existing(request.app, *state, *port);
}

Task<Result<json>> lifecycle_stop_existing_task(InvokeRequest& request) {
  // A process id that is negative or above the u32 range is refused by required_arg before the
  // sidecar is called.
  auto pid = required_arg<std::uint32_t>(request.args, request.command, "pid");
  if (!pid) {
    co_return fail(pid.error());
  }
  co_return co_await sidecar::lifecycle_stop_existing(request.app, *pid);
}

Task<Result<json>> lifecycle_run_alongside_task(InvokeRequest& request) {
  co_return co_await sidecar::lifecycle_run_alongside(request.app);
}

Task<Result<nlohmann::ordered_json>> list_loom_instances_task(InvokeRequest& request) {
  auto state = sidecar_state(request);
  if (!state) {
    co_return fail(state.error());
  }
  co_return co_await sidecar::list_loom_instances(*state);
}

Task<Result<json>> switch_to_loom_instance_task(InvokeRequest& request) {
  auto port = required_arg<std::uint16_t>(request.args, request.command, "port");
  if (!port) {
    co_return fail(port.error());
  }
  co_return co_await sidecar::switch_to_loom_instance(request.app, *port);
}

Task<Result<json>> stop_loom_instance_task(InvokeRequest& request) {
  auto pid = required_arg<std::uint32_t>(request.args, request.command, "pid");
  if (!pid) {
    co_return fail(pid.error());
  }
  co_return co_await sidecar::stop_loom_instance(*pid);
}

Task<Result<json>> restart_server_task(InvokeRequest& request) {
  // On success the reply is the new port as a JSON number.
  const auto port = co_await sidecar::restart_sidecar_and_reload(request.app);
  if (!port) {
    co_return fail(port.error());
  }
  co_return json(*port);
}

Task<Result<json>> restart_app_task(InvokeRequest& request) {
  co_return co_await sidecar::restart_app(request.app);
}

nlohmann::ordered_json get_detected_instance() {
  // Works on a copy of the detection result and replies with JSON null when nothing was detected.
  const auto detected = sidecar::lifecycle_detection().copy();
  return detected ? sidecar::serialize_detected_instance(*detected) : nlohmann::ordered_json();
}

Result<json> reveal_settings_file() {
  const auto path = preferences::settings_path();
  // The file itself when its metadata can be read, else the folder that should hold it.
  std::error_code ec;
  // status reports a missing file without setting `ec`, and exists then gives false; any other
  // failure sets `ec`. In both cases the parent folder is opened instead, for example when the
  // settings file has not been written yet.
  const bool reachable = std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
  // A path with no parent is opened as it is, even when unreachable.
  const auto target = reachable || !path.has_parent_path() ? path : path.parent_path();
  if (auto opened = platform::open_with_default_program(target.string()); !opened) {
    return fail(fmt::format("could not reveal {}: {}", target.string(), opened.error()));
  }
  return json(nullptr);
}

// The desktop's opener is waited for on the blocking pool, so the main thread never stalls.
// The pool needs a default-constructible result.
template <class Open>
Task<Result<json>> open_off_main(framework::AppHandle app, Open open) {
  // The lambda always fills the optional, so the dereference below reads the opener's own Result.
  auto opening =
      app.tasks().spawn_blocking([open = std::move(open)] { return std::optional(open()); });
  auto opened = co_await std::move(opening);
  co_return std::move(*opened);
}

Task<Result<json>> open_external_url_task(InvokeRequest& request) {
  auto url = required_arg<std::string>(request.args, request.command, "url");
  if (!url) {
    co_return fail(url.error());
  }
  // The URL is moved into the closure, which owns it while it runs on the blocking pool.
  auto open = open_off_main(request.app,
                            [url = std::move(*url)] { return commands::open_external_url(url); });
  co_return co_await std::move(open);
}

Task<Result<json>> open_logs_folder_task(InvokeRequest& request) {
  auto open = open_off_main(request.app, [] { return commands::open_logs_folder(); });
  co_return co_await std::move(open);
}

Task<Result<json>> reveal_settings_file_task(InvokeRequest& request) {
  auto open = open_off_main(request.app, [] { return reveal_settings_file(); });
  co_return co_await std::move(open);
}

// Handles the commands left after the task switch in invoke_dispatcher. False means the name
// matched but no handler here serves it.
bool run_inline(Command command, InvokeRequest& request) {
  auto& responder = request.responder;
  switch (command) {
    case Command::quit:
      responder.resolve(commands::quit(request.app));
      return true;
    case Command::get_app_metadata:
      responder.resolve(commands::get_app_metadata());
      return true;
    case Command::open_external_url:
      spawn_command(request, open_external_url_task);
      return true;
    case Command::open_logs_folder:
      spawn_command(request, open_logs_folder_task);
      return true;
    case Command::reveal_settings_file:
      spawn_command(request, reveal_settings_file_task);
      return true;
    case Command::get_detected_instance:
      responder.resolve(get_detected_instance());
      return true;
    case Command::get_server_port:
    // Both read the same sidecar state. A missing record rejects the request with the lookup's
    // error instead of resolving it.
    case Command::get_loom_token: {
      auto state = sidecar_state(request);
      if (!state) {
        responder.reject(state.error());
      } else {
        responder.resolve(command == Command::get_server_port ? commands::get_server_port(*state)
                                                              : commands::get_loom_token(*state));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool invoke_dispatcher(InvokeRequest& request) {
  const auto command = match_command(request.command);
  if (!command) {
    return false;
  }
  // The first handler that returns true owns the reply, and the handlers after it are not
  // consulted.
  if (dispatch_account(*command, request) || dispatch_updates(*command, request) ||
      dispatch_quota(*command, request)) {
    return true;
  }
  switch (*command) {
    case Command::open_preferences:
      spawn_command(request, open_preferences_task);
      return true;
    case Command::get_settings:
      spawn_command(request, get_settings_task);
      return true;
    case Command::set_setting:
      spawn_command(request, set_setting_task);
      return true;
    case Command::reset_settings:
      spawn_command(request, reset_settings_task);
      return true;
    case Command::set_autostart:
      spawn_command(request, set_autostart_task);
      return true;
    case Command::lifecycle_use_existing:
      spawn_command(request, lifecycle_use_existing_task);
      return true;
    case Command::lifecycle_stop_existing:
      spawn_command(request, lifecycle_stop_existing_task);
      return true;
    case Command::lifecycle_run_alongside:
      spawn_command(request, lifecycle_run_alongside_task);
      return true;
    case Command::list_loom_instances:
      spawn_command(request, list_loom_instances_task);
      return true;
    case Command::switch_to_loom_instance:
      spawn_command(request, switch_to_loom_instance_task);
      return true;
    case Command::stop_loom_instance:
      spawn_command(request, stop_loom_instance_task);
      return true;
    case Command::restart_server:
      spawn_command(request, restart_server_task);
      return true;
    case Command::restart_app:
      spawn_command(request, restart_app_task);
      return true;
    // Anything not spawned above falls to run_inline, whose false return makes this call return
    // false too.
    default:
      return run_inline(*command, request);
  }
}

}  // namespace orrery
