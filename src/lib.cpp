#include "lib.hpp"

#include <cstdio>
#include <cstdlib>

#include "auth/device_flow.hpp"
#include "auth/quota_tokens.hpp"
#include "auth/token_store.hpp"
#include "context/config.hpp"
#include "context/context.hpp"
#include "context/permissions.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/updater_plugin.hpp"
#include "framework/exit_watchdog.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/file_log.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/shell.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/updater.hpp"
#include "logging.hpp"
#include "menu.hpp"
#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_limits.hpp"
#include "platform/run_folder.hpp"
#include "platform/self.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "preferences/settings_store.hpp"
#include "preferences/updater.hpp"
#include "preferences/updater_facility.hpp"
#include "preferences/updater_state.hpp"
#include "quota/sync_loop.hpp"
#include "quota/token_access.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/boot_task.hpp"
#include "sidecar/page_lost.hpp"
#include "sidecar/stop.hpp"
#include "window_state.hpp"

namespace orrery {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

std::atomic<bool> EXIT_REQUEST_HANDLED{false};
// What the exit may take beyond the runtime's stop before the watchdog ends the process.
constexpr std::chrono::seconds exit_margin{5};

context::AppContext build_context_on_big_stack() {
  std::optional<context::AppContext> built;
  Result<void> started;
  try {
    started = platform::run_on_thread_with_stack(context_stack_bytes,
                                                 [&] { built = context::build_context(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                 e.what());
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    std::_Exit(101);
  }
  if (!started) {
    framework::abort_startup("unable to create thread with 8MiB stack: " + started.error());
  }
  return std::move(*built);
}

void handle_exit_requested(const framework::AppHandle& app,
                           framework::run_event::ExitRequested& request) {
  bool expected = false;
  if (!EXIT_REQUEST_HANDLED.compare_exchange_strong(expected, true)) {
    return;
  }
  const bool restart = request.code == framework::restart_exit_code;
  if (!restart) {
    request.prevent_exit();
  }
  framework::exit_step("the runtime's graceful stop");
  // Begun when the exit was asked for, on a thread of its own; the quit waits for it here.
  (void)framework::finish_exit_stop();
  if (!restart) {
    app.request_exit(request.code.value_or(0));
  }
}

// A download cut short leaves its staged package beside the executable, up to the package's
// whole size.
void remove_interrupted_downloads(const framework::AppHandle& app) {
  if (const auto updater = app.try_state<preferences::UpdaterState>()) {
    preferences::remove_staged_packages(updater->options->install_target);
  }
}

}  // namespace

void run() {
  // Before anything opens a descriptor: a closed stdout must not become the display connection.
  platform::ensure_standard_descriptors();
  // The toolkit and the web engine keep their sockets and files in the runtime folder; one that is
  // not this user's own closed folder (another user's, as after su) is not handed on to them, nor
  // used by the program itself. Still a single thread here.
  if (const auto runtime = platform::get_env("XDG_RUNTIME_DIR")) {
    if (auto own = platform::own_closed_folder(*runtime); !own) {
      platform::unset_env("XDG_RUNTIME_DIR");
      std::fprintf(stderr, "orrery-desktop: not using XDG_RUNTIME_DIR: %s\n", own.error().c_str());
    }
  }
  // The main thread keeps the executable's name: on Linux that name is the process's own, the
  // one pgrep, killall and system monitors look for.
  // Restarts and installs use the path as started, before an update replaces the file.
  static_cast<void>(platform::executable_path());
  // What the runtime starts and leaves behind comes to this process, not the system's, so the
  // exit can still end it. Without it only the runtime's own group is reached.
  if (platform::become_child_subreaper()) {
    // What comes to this process is reaped as it ends, not only at exit.
    platform::keep_gathering_adopted(std::chrono::milliseconds(250));
  }

  auto state = std::make_shared<Guarded<SidecarState>>();
  framework::AppBuilder builder;
  for (auto& plugin : app_plugins()) {
    builder.plugin(std::move(plugin));
  }
  builder.manage(state);
  bound_exit(state);

  auto context = build_context_on_big_stack();
  builder.config(std::move(context.config));
  builder.invoke_handler(invoke_dispatcher)
      .permissions(context::command_allowed, context::granted_origins);
  builder.setup([state](const framework::AppHandle& app) { return setup_app(app, state); });

  auto app = builder.build(platform::command_line());
  if (!app) {
    framework::abort_startup("error while building Orrery desktop: " + app.error());
  }
  app->run(handle_run_event);
}

void bound_exit(SharedSidecarState state) {
  framework::configure_exit_stop([state] { sidecar::stop_runtime_for_exit(state); });
  framework::configure_exit_watchdog(
      sidecar::exit_stop_bound + exit_margin,
      [state = std::move(state)] { sidecar::kill_sidecar_at_exit(state); });
}

std::vector<framework::Plugin> app_plugins() {
  std::vector<framework::Plugin> plugins;
  plugins.push_back(framework::plugins::file_log(logging::log_dir_candidates(), "orrery"));
  plugins.push_back(framework::plugins::single_instance(
      build::identifier, [](const framework::AppHandle& app, std::vector<std::string> args,
                            std::string cwd) { on_second_instance(app, args, cwd); }));
  plugins.push_back(framework::plugins::shell());
  plugins.push_back(framework::plugins::dialogs());
  plugins.push_back(framework::plugins::notifications());
  plugins.push_back(framework::plugins::deep_link());
  plugins.push_back(framework::plugins::updater(serve_updater_plugin_command));
  plugins.push_back(framework::plugins::autostart({"--minimized"}));
  return plugins;
}

void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  if (const auto links = app.try_state<framework::plugins::DeepLinks>()) {
    links->handle_args(args);
  }
  if (const auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

Result<void> setup_app(const framework::AppHandle& app, SharedSidecarState state) {
  logging::info(logging::target::root, "{} {} starting", app.config().package.product_name,
                app.config().package.version);
  // Loading never fails: an unusable file is moved aside and the defaults are used.
  // A write that fails is told to every page, so a change never looks saved when it was not.
  auto store = preferences::open_settings_store(
      app.tasks().executor(), [core = std::weak_ptr<framework::AppCore>(app.core())](
                                  const std::optional<std::string>& error) {
        if (const auto alive = core.lock()) {
          const framework::AppHandle handle(alive);
          if (error) {
            handle.emit(preferences::settings_write_failed_event, {{"error", *error}});
          } else {
            handle.emit(preferences::settings_write_recovered_event, nullptr);
          }
        }
      });
  app.manage(store);
  // The runtime boot reads the standing lifecycle choice from the store when it needs it.
  app.manage(std::make_shared<sidecar::LifecycleDefaultSource>(
      sidecar::LifecycleDefaultSource{[store]() -> framework::Task<std::string> {
        const auto settings = co_await store->snapshot();
        co_return settings.loom.lifecycle_default;
      }}));
  app.manage(std::make_shared<preferences::UpdaterState>());
  app.manage(std::make_shared<auth::PendingDeviceFlow>());
  app.manage(std::make_shared<auth::Endpoints>());
  // The quota reads the GitHub token through this record, so it stays apart from the store.
  auto tokens = std::make_shared<quota::TokenAccess>(auth::keyring_token_access());
  app.manage(tokens);
  if (auto menu = build_app_menu(app); !menu) {
    return menu;
  }
  sidecar::show_failure_page_when_page_is_lost(app);
  restore_window_state(app);
  register_window_state_handler(app);
  // The background tasks start on the loop's first turn, once the main window is shown: none of
  // them is needed for its first paint, and on a small machine they would compete with it.
  app.post_to_main([app, state, tokens] {
    remove_interrupted_downloads(app);
    app.tasks().spawn(sidecar::sidecar_boot_task(app, state), "sidecar_boot_task");
    app.tasks().spawn(preferences::auto_update_check_loop(app), "auto_update_check_loop");
    app.tasks().spawn(quota::quota_sync_loop(app, *tokens), "quota_sync_loop");
  });
  return {};
}

void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  if (auto* request = std::get_if<framework::run_event::ExitRequested>(&event)) {
    handle_exit_requested(app, *request);
  } else if (std::holds_alternative<framework::run_event::Exit>(event)) {
    // The runtime's stop and the sweep have run (finish_exit_stop) before this event.
    remove_interrupted_downloads(app);
    // A setting changed just before quitting still reaches the file.
    if (const auto store = app.try_state<preferences::SettingsStore>()) {
      if (auto flushed = store->flush_blocking(); !flushed) {
        logging::warn(logging::target::settings, "settings: flush at exit failed: {}",
                      flushed.error());
      }
    }
  }
}

}  // namespace orrery
