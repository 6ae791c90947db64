/*
 * Builds the application menu from a fixed spec, installs it, and turns each clicked item's id
 * into an action. build_app_menu sets the menu and only then registers handle_menu_event, so
 * clicks are handled only once the menu is in place. The handler matches ids as strings. Most act
 * in the shell itself: reloading, hiding or opening windows, or moving slow work off the main
 * thread. open_project and about_orrery are passed to the main window's page as a "menu-action"
 * event instead.
 */
#include "menu.hpp"

#include "commands.hpp"
#include "context/config.hpp"
#include "framework/app_scheme.hpp"
#include "framework/menu.hpp"
#include "framework/reload.hpp"
#include "framework/tasks.hpp"
#include "logging.hpp"
#include "preferences/preferences_window.hpp"
#include "sidecar/runtime_commands.hpp"

namespace orrery {
namespace {

using framework::MenuItem;
using framework::StandardItem;
namespace target = logging::target;

// The page a page sent the window to may be blank or an error; the last of its own is reloaded.
void reload_main(const framework::AppHandle& app) {
  (void)framework::reload_window(app, "main");
}

// An open instances window is reused rather than a second one made under the same label: it is
// shown, focused and sent the refresh event.
void open_instances_window(const framework::AppHandle& app) {
  if (const auto window = app.get_window("loom_instances")) {
    (void)window->show();
    (void)window->set_focus();
    app.emit("loom-instances://refresh", nullptr);
    return;
  }
  auto created = app.create_window(framework::WindowConfig{
      .label = "loom_instances",
      .title = "Loom Instances",
      .url = framework::app_url("lifecycle.html?mode=instances"),
      .width = 540,
      .height = 420,
      .min_width = 540,
      .min_height = 360,
      .visible = true,
      .center = true,
  });
  // A click has no caller to report to, so a failed window creation is only logged.
  if (!created) {
    logging::error(target::menu, "loom_instances window open failed: {}", created.error());
  }
}

}  // namespace

// The "preferences" id appears twice, as CmdOrCtrl+, in the application menu and Ctrl+, under
// Edit; both reach the same branch of handle_menu_event.
framework::MenuSpec app_menu_spec() {
  const framework::AboutInfo about{
      .name = "Zezud Loom",
      .version = build::version,
      .copyright = "Copyright \u00a9 Quellcraft",
      .website = "https://quellcraft.com",
      .website_label = "quellcraft.com",
  };
  return {{
      {"Zezud Loom",
       {
           MenuItem::predefined(StandardItem::About, "About Zezud Loom", about),
           MenuItem::separator(),
           MenuItem::custom("preferences", "Preferences...", "CmdOrCtrl+,"),
           MenuItem::custom("check_for_updates", "Check for Updates..."),
           MenuItem::separator(),
           MenuItem::predefined(StandardItem::Services),
           MenuItem::separator(),
           MenuItem::predefined(StandardItem::Hide),
           MenuItem::predefined(StandardItem::HideOthers),
           MenuItem::predefined(StandardItem::ShowAll),
           MenuItem::separator(),
           MenuItem::custom("quit_orrery", "Quit Zezud Loom", "CmdOrCtrl+Q"),
       }},
      {"File",
       {
           MenuItem::custom("open_project", "Open Project...", "CmdOrCtrl+O"),
           MenuItem::separator(),
           MenuItem::custom("close_window", "Close Window", "CmdOrCtrl+W"),
       }},
      {"Edit",
       {
           MenuItem::predefined(StandardItem::Undo),
           MenuItem::predefined(StandardItem::Redo),
           MenuItem::separator(),
           MenuItem::predefined(StandardItem::Cut),
           MenuItem::predefined(StandardItem::Copy),
           MenuItem::predefined(StandardItem::Paste),
           MenuItem::predefined(StandardItem::SelectAll),
           MenuItem::separator(),
           MenuItem::custom("preferences", "Preferences...", "Ctrl+,"),
       }},
      {"View",
       {
           MenuItem::custom("reload", "Reload", "CmdOrCtrl+R"),
           MenuItem::custom("force_reload", "Force Reload", "CmdOrCtrl+Shift+R"),
           MenuItem::separator(),
           MenuItem::predefined(StandardItem::ToggleFullScreen),
       }},
      {"Window",
       {
           MenuItem::predefined(StandardItem::Minimize),
           MenuItem::predefined(StandardItem::Maximize),
           MenuItem::separator(),
           MenuItem::custom("loom_instances", "Loom Instances..."),
           MenuItem::separator(),
           MenuItem::predefined(StandardItem::CloseWindow),
       }},
      {"Help",
       {
           MenuItem::custom("show_logs", "Show Logs"),
           MenuItem::custom("restart_server", "Restart Server"),
           MenuItem::separator(),
           MenuItem::custom("about_orrery", "About Zezud Loom"),
       }},
  }};
}

// A failure to set the menu is returned as is, without registering the handler; setup_app passes
// it on, so setup fails.
Result<void> build_app_menu(const framework::AppHandle& app) {
  if (auto set = framework::set_app_menu(app, app_menu_spec()); !set) {
    return set;
  }
  framework::on_menu_event(app, [](const framework::AppHandle& handle, std::string_view id) {
    handle_menu_event(handle, id);
  });
  return {};
}

// The payload is {"action": id}, e.g. {"action":"open_project"}, and goes only to the window
// labelled main.
void emit_menu_action(const framework::AppHandle& app, std::string_view id) {
  nlohmann::ordered_json payload;
  payload["action"] = id;
  app.emit_to("main", "menu-action", payload);
}

void handle_menu_event(const framework::AppHandle& app, std::string_view id) {
  // Both ids do the same reload; the force variant gets no different treatment.
  if (id == "reload" || id == "force_reload") {
    reload_main(app);
  } else if (id == "toggle_devtools") {
    // No item carries this id.
  } else if (id == "show_logs") {
    // The opener is waited for off the main thread; its failure is logged.
    app.tasks().post_blocking([] { (void)commands::open_logs_folder(); });
  } else if (id == "quit_orrery") {
    app.request_exit(0);
  } else if (id == "close_window") {
    // The main window is hidden, not closed, so on_second_instance can still show it again.
    if (const auto main = app.get_window("main")) {
      (void)main->hide();
    }
  } else if (id == "preferences") {
    if (auto opened = preferences::open_preferences_window(app, std::nullopt); !opened) {
      logging::error(target::menu, "open_preferences failed: {}", opened.error());
    }
  } else if (id == "check_for_updates") {
    // When the window cannot be opened there is nothing to send the check request to, so it stops
    // here.
    if (auto opened = preferences::open_preferences_window(app, "updates"); !opened) {
      logging::error(target::menu, "open_preferences(updates) failed: {}", opened.error());
      return;
    }
    // The check is asked for only when a window labelled preferences exists after the open.
    if (app.get_window("preferences")) {
      app.emit("preferences-trigger-check", nullptr);
    }
  } else if (id == "restart_server") {
    // The restart runs as a spawned task, so the menu handler returns at once.
    app.tasks().spawn(sidecar::manual_restart_task(app), "manual_restart_task");
  } else if (id == "open_project" || id == "about_orrery") {
    emit_menu_action(app, id);
  } else if (id == "loom_instances") {
    open_instances_window(app);
  } else {
    // Debug is above the fixed Info level, so this record is never written.
    logging::debug(target::menu, "unhandled menu id: {}", id);
  }
}

}  // namespace orrery
