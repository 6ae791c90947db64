// The whole application, assembled as the program assembles it, in a child process started from
// this test binary: a real window, the real plugins, menu and run-event handler, and the stand-in
// runtime as its child. A timer drives what a user would do (open a dialog, click menu items) and
// writes what it sees to a report file, which the tests read.

#include "support/app_host.hpp"

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "auth/endpoints.hpp"
#include "context/context.hpp"
#include "context/permissions.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"
#include "framework/child_process.hpp"
#include "framework/invoke.hpp"
#include "framework/modal_dialogs.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/dialog_commands.hpp"
#include "framework/tasks.hpp"
#include "framework/webview_frame.hpp"
#include "lib.hpp"
#include "menu.hpp"
#include "platform/thread.hpp"
#include "preferences/preferences_window.hpp"
#include "preferences/settings_store.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/timings.hpp"

namespace orrery {
namespace {

void report(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::ofstream(std::getenv(test::host_report_env), std::ios::app) << line << '\n' << std::flush;
}

framework::WebViewFrame* frame_of(const framework::AppHandle& app, std::string_view label) {
  return app.core()->find_window(label);
}

bool shows_runtime(const framework::AppHandle& app) {
  const auto* main = frame_of(app, "main");
  return main != nullptr && main->webview()->GetCurrentURL().StartsWith("http://127.0.0.1:") &&
         !main->webview()->IsBusy();
}

// Clicks a menu item of the main window as the toolkit delivers a click: a menu event with the
// item's id, through the window's own handlers.
bool click(const framework::AppHandle& app, const std::string& menu, const std::string& item) {
  auto* main = frame_of(app, "main");
  const int id = main == nullptr ? wxNOT_FOUND
                                 : main->GetMenuBar()->FindMenuItem(wxString::FromUTF8(menu),
                                                                    wxString::FromUTF8(item));
  if (id == wxNOT_FOUND) {
    report("missing menu item " + menu + " > " + item);
    return false;
  }
  wxCommandEvent event(wxEVT_MENU, id);
  event.SetEventObject(main);
  main->GetEventHandler()->ProcessEvent(event);
  return true;
}

// ---- exit with a dialog open ----

void open_dialog(const framework::AppHandle& app, const std::string& dialog) {
  if (dialog == "alert") {
    frame_of(app, "main")
        ->webview()
        ->RunScriptAsync("setTimeout(function () { alert('exit test'); }, 0)");
  } else if (dialog == "folder") {
    app.try_state<framework::plugins::Dialogs>()->pick_folder(
        [](std::optional<std::filesystem::path> chosen) {
          report(chosen ? "folder chosen" : "folder cancelled");
        });
  } else {
    app.core()->reply_sink = [](const std::string&, std::uint64_t id, bool ok,
                                const nlohmann::ordered_json& payload) {
      report(fmt::format("reply {} {} {}", id, ok, payload.dump()));
    };
    framework::InvokeRequest request{
        "dialog.message",
        {{"message", "exit test"}, {"buttons", "ok_cancel"}},
        "main",
        app,
        framework::Responder(app.core(), "main", "host", 7),
    };
    (void)framework::plugins::serve_dialog_command(request);
  }
}

void exercise_exit(const framework::AppHandle& app, const std::string& dialog,
                   const std::string& how) {
  auto step = std::make_shared<int>(0);
  auto setting_saved = std::make_shared<std::atomic<bool>>(false);
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (*step == 0 && shows_runtime(app)) {
      // A change just before the exit: only the exit's flush can bring it to the file in time.
      const auto store = app.try_state<preferences::SettingsStore>();
      // Parameters, not captures: the coroutine outlives the lambda object.
      app.tasks().spawn(
          [](std::shared_ptr<preferences::SettingsStore> settings,
             std::shared_ptr<std::atomic<bool>> saved) -> framework::Task<void> {
            const auto changed =
                co_await settings->set_setting_path("updates.skippedVersion", "9.9.9-exit");
            report(changed ? "setting changed" : "setting refused");
            *saved = true;
          }(store, setting_saved),
          "host setting");
      *step = 1;
    } else if (*step == 1 && *setting_saved) {
      open_dialog(app, dialog);
      *step = 2;
    } else if (*step == 2 && framework::modal_dialog_open()) {
      report("dialog open");
      *step = 3;
    } else if (*step == 3) {
      if (how == "quit") {
        click(app, "Zezud Loom", "Quit Zezud Loom");
      }
      *step = 4;
    }
  });
  timer->Start(100);
}

// ---- window sizes ----

void measure(const framework::AppHandle& app, const std::string& label) {
  auto* frame = frame_of(app, label);
  const wxSize client = frame->GetClientSize();
  const wxSize min = frame->GetMinClientSize();
  report(fmt::format("client {} {} {} min {} {}", label, client.x, client.y, min.x, min.y));
  frame->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [label](wxWebViewEvent& event) {
    // One number, so that no quoting of the result stands in the way.
    long both = 0;
    if (event.GetString().ToLong(&both)) {
      report(fmt::format("page {} {} {}", label, both / 100000, both % 100000));
    } else {
      report(
          fmt::format("page {} unreadable {}", label, std::string(event.GetString().utf8_str())));
    }
  });
  frame->webview()->RunScriptAsync("innerWidth * 100000 + innerHeight");
}

void exercise_sizes(const framework::AppHandle& app) {
  auto measured = std::make_shared<std::set<std::string>>();
  auto opened = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (!*opened && frame_of(app, "lifecycle") != nullptr) {
      (void)preferences::open_preferences_window(app, std::nullopt);
      click(app, "Window", "Loom Instances...");
      *opened = true;
    }
    for (const char* label : {"main", "lifecycle", "preferences", "loom_instances"}) {
      auto* frame = frame_of(app, label);
      if (frame != nullptr && !measured->contains(label) && frame->IsShown() &&
          !frame->webview()->IsBusy() && !frame->webview()->GetCurrentURL().empty()) {
        measured->insert(label);
        measure(app, label);
      }
    }
  });
  timer->Start(200);
}

// ---- the menu ----

std::string accelerator_of(const wxMenuItem& item) {
  const std::unique_ptr<wxAcceleratorEntry> accel(item.GetAccel());
  return accel ? std::string(accel->ToRawString().utf8_str()) : std::string();
}

// How many bindings the window's toolkit accelerator groups hold for `accel`.
int toolkit_bindings(wxWindow& window, const std::string& accel) {
  guint key = 0;
  GdkModifierType mods{};
  std::string gtk_accel = accel;
  for (const auto& [from, to] : {std::pair{"Ctrl+", "<Control>"}, std::pair{"Shift+", "<Shift>"},
                                 std::pair{"Alt+", "<Alt>"}}) {
    for (auto at = gtk_accel.find(from); at != std::string::npos; at = gtk_accel.find(from)) {
      gtk_accel.replace(at, std::string_view(from).size(), to);
    }
  }
  // GTK names the comma key "comma".
  if (gtk_accel.ends_with(">,")) {
    gtk_accel.replace(gtk_accel.size() - 1, 1, "comma");
  }
  gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
  int count = 0;
  for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(window.GetHandle())); group != nullptr;
       group = group->next) {
    guint found = 0;
    gtk_accel_group_query(GTK_ACCEL_GROUP(group->data), key, mods, &found);
    count += static_cast<int>(found);
  }
  return count;
}

void report_menu(const framework::AppHandle& app) {
  auto* main = frame_of(app, "main");
  auto* bar = main->GetMenuBar();
  for (std::size_t m = 0; m < bar->GetMenuCount(); ++m) {
    const std::string title(bar->GetMenuLabelText(m).utf8_str());
    for (const auto* item : bar->GetMenu(m)->GetMenuItems()) {
      if (item->IsSeparator()) {
        report(fmt::format("item {}|-", title));
        continue;
      }
      const auto accel = accelerator_of(*item);
      report(fmt::format("item {}|{}|{}|{}", title,
                         std::string(item->GetItemLabelText().utf8_str()), accel,
                         item->IsEnabled() ? "enabled" : "disabled"));
      if (!accel.empty()) {
        report(fmt::format("bindings {} {}", accel, toolkit_bindings(*main, accel)));
      }
    }
  }
}

void exercise_menu(const framework::AppHandle& app) {
  frame_of(app, "main")->webview()->Bind(wxEVT_WEBVIEW_LOADED, [](wxWebViewEvent& event) {
    report("loaded " + std::string(event.GetURL().utf8_str()));
  });
  app.listen_native([](std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) {
    report(fmt::format("event {} to {} {}", event, label.empty() ? "all" : label, payload.dump()));
  });
  // Each click, then what it should have brought about, in turn.
  struct Click {
    std::string menu;
    std::string item;
  };
  const std::vector<Click> clicks{
      {"View", "Reload"},
      {"View", "Force Reload"},
      {"File", "Open Project..."},
      {"Help", "About Zezud Loom"},
      {"Help", "Show Logs"},
      {"Zezud Loom", "Preferences..."},
      {"Zezud Loom", "Check for Updates..."},
      {"Window", "Loom Instances..."},
      {"Window", "Loom Instances..."},
      {"File", "Close Window"},
      {"Help", "Restart Server"},
  };
  auto next = std::make_shared<std::size_t>(0);
  auto started = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (!*started) {
      if (!shows_runtime(app)) {
        return;
      }
      *started = true;
      report_menu(app);
    }
    if (*next < clicks.size()) {
      const auto& [menu, item] = clicks[*next];
      report("click " + menu + " > " + item);
      click(app, menu, item);
      ++*next;
      report(fmt::format("windows {} main {}", app.window_labels().size(),
                         frame_of(app, "main")->IsShown() ? "shown" : "hidden"));
      return;
    }
    report("clicked all");
  });
  // Slow enough for each action to finish before the next one starts.
  timer->Start(700);
}

// ---- a click in Preferences and what the page then says ----

// On the tab `tab`, clicks the control whose accessible name or text is `control` (nothing when
// it is empty): "absent" until both are there, then "clicked".
std::string click_script(const std::string& tab, const std::string& control) {
  return fmt::format(R"js(
(function () {{
  if (location.hash !== "#" + {0}) return "absent";
  const name = {1};
  if (name === "") return document.querySelector("h2") ? "clicked" : "absent";
  const found = Array.from(document.querySelectorAll("button, input"))
    .find((el) => (el.getAttribute("aria-label") || el.textContent).trim() === name);
  if (!found || found.disabled) return "absent";
  found.click();
  return "clicked";
}})()
)js",
                     nlohmann::json(tab).dump(), nlohmann::json(control).dump());
}

// The page's whole text as JSON once one of its lines starts with `needle`, else "none". A
// notice the window does not show whole (outside the view, or of no size) adds a line
// "[out of view] <its text>".
std::string read_script(const std::string& needle) {
  return fmt::format(R"js(
(function () {{
  const text = document.body.innerText;
  if (!text.split("\n").some((l) => l.startsWith({}))) return "none";
  const hidden = Array.from(document.querySelectorAll("[role=alert], [role=status]"))
    .filter((el) => {{
      const r = el.getBoundingClientRect();
      return r.width === 0 || r.height === 0 || r.top < 0 || r.left < 0 ||
        r.bottom > innerHeight || r.right > innerWidth;
    }})
    .map((el) => "\n[out of view] " + el.innerText.replace(/\n/g, " "));
  return JSON.stringify(text + hidden.join(""));
}})()
)js",
                     nlohmann::json(needle).dump());
}

// Opens Preferences on `tab` (from the menu for the first tab), clicks as above and reports
// "page says <line>" for the first line that starts with `needle`, and "page text <text as
// JSON>".
void exercise_preferences(const framework::AppHandle& app, const std::string& tab,
                          const std::string& control, const std::string& needle) {
  enum class Step { start, page, clicking, reading, waiting, done };
  auto step = std::make_shared<Step>(Step::start);
  auto bound = std::make_shared<bool>(false);
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (*step == Step::start && shows_runtime(app)) {
      // Preferences as its menu item opens it, or as the menu's update check opens it on a tab.
      if (tab == "general") {
        click(app, "Zezud Loom", "Preferences...");
      } else if (auto opened = preferences::open_preferences_window(app, tab); !opened) {
        report("not opened: " + opened.error());
      }
      *step = Step::page;
      return;
    }
    auto* preferences = frame_of(app, "preferences");
    if (preferences == nullptr || !preferences->IsShown() || preferences->webview()->IsBusy()) {
      return;
    }
    if (!*bound) {
      *bound = true;
      preferences->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
        const std::string result(event.GetString().utf8_str());
        if (*step == Step::clicking) {
          *step = result.find("clicked") != std::string::npos ? Step::reading : Step::page;
          return;
        }
        if (*step != Step::waiting) {
          return;
        }
        auto text = nlohmann::json::parse(result, nullptr, false);
        // The toolkit may hand the string back JSON-quoted once more.
        if (text.is_string()) {
          if (auto inner = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
              inner.is_string()) {
            text = std::move(inner);
          }
        }
        if (!text.is_string()) {
          *step = Step::reading;
          return;
        }
        const auto whole = text.get<std::string>();
        for (std::size_t at = 0; at <= whole.size();) {
          const auto end = std::min(whole.find('\n', at), whole.size());
          if (whole.compare(at, needle.size(), needle) == 0) {
            report("page says " + whole.substr(at, end - at));
            break;
          }
          at = end + 1;
        }
        report("page text " + nlohmann::json(whole).dump());
        *step = Step::done;
      });
    }
    if (*step == Step::page) {
      *step = Step::clicking;
      preferences->webview()->RunScriptAsync(click_script(tab, control));
    } else if (*step == Step::reading) {
      *step = Step::waiting;
      preferences->webview()->RunScriptAsync(read_script(needle));
    }
  });
  timer->Start(200);
}

// ---- the preferences window itself ----

// Opens Preferences on the updates tab, then, with the window minimised, asks for it again with an
// empty tab, no tab and the updates tab; reports each answer, each "preferences-select-tab" event
// as it is sent, whether the same window stayed, whether it was restored, and "done".
void exercise_preferences_window(const framework::AppHandle& app) {
  auto step = std::make_shared<int>(0);
  auto first = std::make_shared<const framework::WebViewFrame*>(nullptr);
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (*step == 0 && shows_runtime(app)) {
      app.listen_native(
          [](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
            if (event == "preferences-select-tab") {
              report("event " + payload.dump());
            }
          });
      const auto opened = preferences::open_preferences_window(app, "updates");
      report(opened ? "new window: ok" : "new window: " + opened.error());
      *step = 1;
      return;
    }
    auto* frame = frame_of(app, "preferences");
    if (*step != 1 || frame == nullptr || !frame->IsShown() || frame->webview()->IsBusy()) {
      return;
    }
    const std::string url(frame->webview()->GetCurrentURL().utf8_str());
    report("new window shows " + url.substr(url.rfind('/') + 1));
    *first = frame;
    frame->Iconize(true);
    const std::optional<std::string> tabs[] = {"", std::nullopt, "updates"};
    for (const auto& tab : tabs) {
      const auto opened = preferences::open_preferences_window(app, tab);
      report(fmt::format("open {}: {}", tab ? nlohmann::json(*tab).dump() : "null",
                         opened ? "ok" : opened.error()));
    }
    report(frame_of(app, "preferences") == *first ? "same window: yes" : "same window: no");
    report(frame->IsIconized() ? "minimised: yes" : "minimised: no");
    report("done");
    *step = 2;
  });
  timer->Start(200);
}

// ---- the lifecycle page's focus ----

// The title of what has the focus on the lifecycle page; "" while nothing has it.
constexpr const char* read_lifecycle_focus = R"js(
(function () {
  const active = document.activeElement;
  if (!active || active === document.body) return "";
  const title = active.querySelector(".action-title");
  return (title || active).textContent.trim();
})()
)js";

// Reports the first element of the lifecycle page that takes the focus ("lifecycle focus
// <title>"), so that a test presses keys only once the page has put the focus where they are
// meant to start. Then it asks no more: the keys close the window, and the answer to a script
// still running then would go to a view that is gone.
void exercise_lifecycle_focus(const framework::AppHandle& app) {
  enum class Step { waiting, asking, done };
  auto step = std::make_shared<Step>(Step::waiting);
  auto bound = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    auto* lifecycle = frame_of(app, "lifecycle");
    if (*step != Step::waiting || lifecycle == nullptr || !lifecycle->IsShown() ||
        lifecycle->webview()->IsBusy()) {
      return;
    }
    if (!*bound) {
      *bound = true;
      lifecycle->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [step](wxWebViewEvent& event) {
        std::string focused(event.GetString().utf8_str());
        // A string result may come quoted.
        if (focused.size() >= 2 && focused.front() == '"' && focused.back() == '"') {
          focused = focused.substr(1, focused.size() - 2);
        }
        if (event.IsError() || focused.empty()) {
          *step = Step::waiting;
          return;
        }
        report("lifecycle focus " + focused);
        *step = Step::done;
      });
    }
    *step = Step::asking;
    lifecycle->webview()->RunScriptAsync(read_lifecycle_focus);
  });
  timer->Start(50);
}

// ---- the failure page ----

// The main window's text once it shows a page of the shell's own, one line.
constexpr const char* read_page_text = R"js(
(function () {
  const text = document.body ? document.body.innerText : "";
  return location.protocol + " " + text.split("\n").filter((l) => l.trim() !== "").join(" | ");
})()
)js";

void exercise_failure_page(const framework::AppHandle& app) {
  auto tries = std::make_shared<int>(0);
  auto waiting = std::make_shared<bool>(false);
  auto bound = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    auto* main = frame_of(app, "main");
    if (*waiting || main == nullptr || main->webview()->IsBusy()) {
      return;
    }
    if (!*bound) {
      *bound = true;
      main->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
        const std::string text(event.GetString().utf8_str());
        // The page comes once the boot has failed; until then the window is blank.
        if (text.find("failed to start") != std::string::npos || ++*tries > 150) {
          report("page text " + text);
          timer->Stop();
        }
        *waiting = false;
      });
    }
    *waiting = true;
    main->webview()->RunScriptAsync(read_page_text);
  });
  timer->Start(200);
}

// ---- the main window's text as it changes ----

// Reports "page text <text>" (as read_page_text gives it) each time the main window's text
// differs from the last reported, for a test that acts on the window from outside.
void watch_page_text(const framework::AppHandle& app) {
  auto last = std::make_shared<std::string>();
  auto asked = std::make_shared<std::chrono::steady_clock::time_point>();
  auto bound = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    auto* main = frame_of(app, "main");
    // A read the engine never answers (its process ended) is asked again after a while.
    if (main == nullptr || std::chrono::steady_clock::now() - *asked < std::chrono::seconds(2)) {
      return;
    }
    if (!*bound) {
      *bound = true;
      main->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
        *asked = {};
        const std::string text(event.GetString().utf8_str());
        if (!event.IsError() && text != *last) {
          *last = text;
          report("page text " + text);
        }
      });
    }
    *asked = std::chrono::steady_clock::now();
    main->webview()->RunScriptAsync(read_page_text);
  });
  timer->Start(100);
}

// ---- the shell's own load of an address that holds no grant ----

void exercise_shell_load(const framework::AppHandle& app) {
  const std::string target = std::getenv("ORRERY_E2E_SHELL_URL");
  auto sent = std::make_shared<bool>(false);
  auto asked = std::make_shared<bool>(false);
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (!*sent) {
      if (shows_runtime(app)) {
        *sent = true;
        (void)app.get_window("main")->navigate(target);
      }
      return;
    }
    auto* main = frame_of(app, "main");
    if (*asked || main->webview()->IsBusy() ||
        !main->webview()->GetCurrentURL().StartsWith(wxString::FromUTF8(target))) {
      return;
    }
    *asked = true;
    main->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      const std::string shown(event.GetString().utf8_str());
      // Until the document is in, the window still shows the runtime's page.
      if (shown.find("picked by the shell") == std::string::npos) {
        *asked = false;
        return;
      }
      report("shown " + shown);
      timer->Stop();
    });
    main->webview()->RunScriptAsync("location.href + ' ' + document.title");
  });
  timer->Start(200);
}

// ---- calls outside a window's grant ----

// Calls each command of `calls` ({command: args}) in turn through the page's bridge; leaves
// {command: "ok" or the failure text} in window.__done.
std::string call_each(const nlohmann::json& calls) {
  return R"js((async function () {
  if (window.__started) return;
  window.__started = true;
  const calls = )js" +
         calls.dump() + R"js(;
  const out = {};
  for (const command of Object.keys(calls)) {
    out[command] = await window.__LOOM__.core.invoke(command, calls[command])
      .then(() => "ok", (e) => String(e));
  }
  window.__done = JSON.stringify(out);
})(); window.__done || "")js";
}

void exercise_refusals(const framework::AppHandle& app, const std::string& foreign_pid) {
  const auto pid = std::stoul(foreign_pid);
  // Each window's own command first, then commands of the other windows and of the preferences.
  const std::map<std::string, nlohmann::json> calls{
      {"lifecycle",
       {{"get_detected_instance", nlohmann::json::object()},
        {"get_settings", nlohmann::json::object()},
        {"reset_settings", nlohmann::json::object()},
        {"get_loom_token", nlohmann::json::object()},
        {"list_loom_instances", nlohmann::json::object()},
        {"stop_loom_instance", {{"pid", pid}}},
        {"open_external_url", {{"url", "https://example.com/"}}},
        {"event.emit", {{"event", "host-test"}, {"payload", nullptr}}}}},
      {"loom_instances",
       {{"list_loom_instances", nlohmann::json::object()},
        {"get_detected_instance", nlohmann::json::object()},
        {"set_setting", {{"path", "loom.lifecycleDefault"}, {"value", "use-existing"}}},
        {"lifecycle_use_existing", nlohmann::json::object()},
        {"quit", nlohmann::json::object()},
        {"get_settings", nlohmann::json::object()},
        {"event.emit", {{"event", "host-test"}, {"payload", nullptr}}}}},
  };
  auto bound = std::make_shared<std::set<std::string>>();
  auto reported = std::make_shared<std::set<std::string>>();
  auto opened = std::make_shared<bool>(false);
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (!*opened && frame_of(app, "lifecycle") != nullptr) {
      click(app, "Window", "Loom Instances...");
      *opened = true;
    }
    for (const auto& [label, commands] : calls) {
      auto* frame = frame_of(app, label);
      if (frame == nullptr || reported->contains(label) || frame->webview()->IsBusy() ||
          !frame->webview()->GetCurrentURL().StartsWith("loom://")) {
        continue;
      }
      if (!bound->contains(label)) {
        bound->insert(label);
        frame->webview()->Bind(
            wxEVT_WEBVIEW_SCRIPT_RESULT, [label, reported](wxWebViewEvent& event) {
              auto seen = nlohmann::json::parse(event.GetString().utf8_string(), nullptr, false);
              if (seen.is_string()) {
                seen = nlohmann::json::parse(seen.get<std::string>(), nullptr, false);
              }
              if (seen.is_object() && !reported->contains(label)) {
                reported->insert(label);
                report("answers " + label + " " + seen.dump());
              }
            });
      }
      frame->webview()->RunScriptAsync(call_each(commands));
    }
  });
  timer->Start(300);
}

// ---- GitHub sign-in through the bridge of the embedded main page ----

// Starts the device flow and polls it at the interval it asks for, as a page paces it; leaves
// "signed in as {login}" or "failed: {reason}" in window.__done.
constexpr const char* sign_in_flow = R"js((async function () {
  if (window.__started) return;
  window.__started = true;
  const core = window.__LOOM__.core;
  try {
    const start = await core.invoke("start_github_device_flow", {});
    for (let round = 0; round < 60; round++) {
      await new Promise((r) => setTimeout(r, 1000 * Math.max(1, start.interval)));
      try {
        const user = await core.invoke("poll_github_device_flow", {});
        window.__done = "signed in as " + user.login;
        return;
      } catch (e) {
        if (String(e) !== "pending" && !String(e).startsWith("slow_down:")) throw e;
      }
    }
    window.__done = "failed: no answer";
  } catch (e) {
    window.__done = "failed: " + e;
  }
})(); window.__done || "")js";

// The account's GitHub addresses at the test's fake, managed before setup would manage the
// build's.
void manage_fake_github(const framework::AppHandle& app, const std::string& github) {
  auth::Endpoints endpoints;
  endpoints.github_oauth = github;
  endpoints.github_api = github;
  endpoints.platform = github;
  app.manage(std::make_shared<auth::Endpoints>(endpoints));
}

// The main window shows the embedded main page, from which the sign-in runs.
void exercise_sign_in(const framework::AppHandle& app) {
  auto navigated = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    auto* main = frame_of(app, "main");
    if (!*navigated) {
      if (shows_runtime(app)) {
        main->webview()->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [done](wxWebViewEvent& event) {
          const std::string result(event.GetString().utf8_str());
          if (!*done && (result.find("signed in as") != std::string::npos ||
                         result.find("failed:") != std::string::npos)) {
            *done = true;
            report(result);
          }
        });
        (void)app.get_window("main")->navigate(framework::app_url("index.html"));
        *navigated = true;
      }
      return;
    }
    if (!*done && !main->webview()->IsBusy() &&
        main->webview()->GetCurrentURL().StartsWith("loom://")) {
      main->webview()->RunScriptAsync(sign_in_flow);
    }
  });
  timer->Start(300);
}

// Once the runtime's page shows, the main window shows the embedded main page instead, whose
// bridge reaches the account and the quota.
void show_embedded_main(const framework::AppHandle& app) {
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    if (shows_runtime(app)) {
      (void)app.get_window("main")->navigate(framework::app_url("index.html"));
      timer->Stop();
    }
  });
  timer->Start(300);
}

// ---- the runtime commands' main roads ----

// The lifecycle and instance commands, run through the shell's dispatcher one after the other as
// the pages call them, each once the window shows what the one before it gave. The test starts
// a running instance first, so the boot asks about it.
void exercise_runtime_roads(const framework::AppHandle& app) {
  struct Roads {
    std::mutex mutex;
    std::map<std::uint64_t, std::pair<bool, nlohmann::json>> replies;
    std::uint64_t waiting = 0;
    int step = 0;
    std::optional<test::StandIn> third;
    std::uint16_t own_port = 0;
  };
  auto roads = std::make_shared<Roads>();
  app.core()->reply_sink = [roads](const std::string&, std::uint64_t id, bool ok,
                                   const nlohmann::ordered_json& payload) {
    const std::lock_guard lock(roads->mutex);
    roads->replies[id] = {ok, nlohmann::json::parse(payload.dump())};
  };
  const auto send = [app, roads](const std::string& command, nlohmann::json args,
                                 const std::string& label) {
    static std::uint64_t next_id = 100;
    roads->waiting = ++next_id;
    framework::InvokeRequest request{command, std::move(args), label, app,
                                     framework::Responder(app.core(), label, "host", next_id)};
    if (!invoke_dispatcher(request)) {
      report("unknown command " + command);
    }
  };
  const auto state = app.try_state<Guarded<SidecarState>>();
  // The port of the runtime the main window shows, once it has loaded.
  const auto shown_port = [app]() -> int {
    const auto* main = frame_of(app, "main");
    if (main == nullptr || main->webview()->IsBusy()) {
      return 0;
    }
    const std::string url(main->webview()->GetCurrentURL().utf8_str());
    constexpr std::string_view prefix = "http://127.0.0.1:";
    return url.starts_with(prefix) ? std::atoi(url.c_str() + prefix.size()) : 0;
  };
  auto* timer = new wxTimer();  // Lives until the process ends.
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    std::pair<bool, nlohmann::json> reply;
    if (roads->waiting != 0) {
      const std::lock_guard lock(roads->mutex);
      const auto found = roads->replies.find(roads->waiting);
      if (found == roads->replies.end()) {
        return;
      }
      reply = found->second;
      roads->waiting = 0;
    }
    const auto own = state->copy();
    switch (roads->step) {
      case 0:
        if (const auto detected = sidecar::lifecycle_detection().copy();
            detected && frame_of(app, "lifecycle") != nullptr) {
          state->with([](SidecarState& s) { s.crash_strikes = 2; });
          send("lifecycle_stop_existing", {{"pid", detected->pid}}, "lifecycle");
          roads->step = 1;
        }
        return;
      case 1:
        report(fmt::format("stop existing {} {}", reply.first, reply.second.dump()));
        roads->step = 2;
        return;
      case 2:
        if (!own.port || shown_port() != *own.port) {
          return;
        }
        report(fmt::format("stop existing shows its own runtime, lifecycle window {}, strikes {}",
                           frame_of(app, "lifecycle") != nullptr ? "open" : "closed",
                           own.crash_strikes));
        roads->own_port = *own.port;
        roads->third.emplace(test::StandIn::start(
            {{"HOME", std::getenv("HOME")}, {"ORRERY_LOOM_SOURCE", "npx-cli"}}));
        send("switch_to_loom_instance", {{"port", roads->third->port}}, "loom_instances");
        roads->step = 3;
        return;
      case 3:
        report(fmt::format("switch {} {}", reply.first, reply.second.dump()));
        roads->step = 4;
        return;
      case 4:
        if (shown_port() == roads->third->port) {
          send("get_server_port", nlohmann::json::object(), "main");
          roads->step = 5;
        }
        return;
      case 5:
        report(fmt::format("server port {}, own {}", reply.second.dump(), roads->own_port));
        // A restart that met a running instance would ask about it instead.
        roads->third.reset();
        send("restart_server", nlohmann::json::object(), "main");
        roads->step = 6;
        return;
      case 6:
        report(fmt::format("restart {} {}, record {}", reply.first, reply.second.dump(),
                           own.port.value_or(0)));
        roads->own_port = own.port.value_or(0);
        roads->step = 7;
        return;
      case 7:
        if (shown_port() == roads->own_port) {
          report(fmt::format("restart shows {}", roads->own_port));
          roads->third.emplace(test::StandIn::start(
              {{"HOME", std::getenv("HOME")}, {"ORRERY_LOOM_SOURCE", "npx-cli"}}));
          send("lifecycle_run_alongside", nlohmann::json::object(), "lifecycle");
          roads->step = 8;
        }
        return;
      case 8:
        report(fmt::format("run alongside {} {}, other still running {}", reply.first,
                           reply.second.dump(), roads->third->process->running()));
        roads->step = 9;
        return;
      case 9:
        if (own.port && own.port != roads->own_port && shown_port() == *own.port) {
          report(
              fmt::format("run alongside shows a new runtime {}", *own.port != roads->third->port));
          roads->third.reset();
          roads->step = 10;
        }
        return;
      default:
        return;
    }
  });
  timer->Start(300);
}

[[noreturn]] void run_host(const std::string& mode) {
  framework::set_sidecar_dir(test::binary_dir());
  if (mode == "failure page") {
    // A runtime that never answers fails the boot in seconds, not in the program's ten.
    auto timings = sidecar::supervision_timings();
    timings.port_wait = std::chrono::seconds(3);
    timings.health_budget = std::chrono::seconds(3);
    sidecar::set_supervision_timings(timings);
  }
  auto state = std::make_shared<Guarded<SidecarState>>();
  framework::AppBuilder builder;
  for (auto& plugin : app_plugins()) {
    builder.plugin(std::move(plugin));
  }
  builder.manage(state);
  bound_exit(state);
  // The generated context wants a big stack, as in the program.
  std::optional<context::AppContext> built;
  if (!platform::run_on_thread_with_stack(8 * 1024 * 1024,
                                          [&] { built = context::build_context(); })) {
    framework::abort_startup("no context");
  }
  builder.config(std::move(built->config));
  builder.invoke_handler(invoke_dispatcher)
      .permissions(context::command_allowed, context::granted_origins);
  builder.setup([state, mode](const framework::AppHandle& app) -> Result<void> {
    if (mode.starts_with("sign in ")) {
      manage_fake_github(app, mode.substr(8));
    } else if (mode.starts_with("embedded main ")) {
      manage_fake_github(app, mode.substr(14));
    }
    if (auto ready = setup_app(app, state); !ready) {
      return ready;
    }
    if (mode.starts_with("exit ")) {
      const auto rest = mode.substr(5);
      const auto space = rest.find(' ');
      exercise_exit(app, rest.substr(0, space), rest.substr(space + 1));
    } else if (mode == "sizes") {
      exercise_sizes(app);
    } else if (mode == "menu") {
      exercise_menu(app);
    } else if (mode == "unsaved theme") {
      exercise_preferences(app, "general", "Dark", "Couldn't save settings");
    } else if (mode == "lifecycle focus") {
      exercise_lifecycle_focus(app);
    } else if (mode == "preferences window") {
      exercise_preferences_window(app);
    } else if (mode.starts_with("embedded main ")) {
      show_embedded_main(app);
    } else if (mode.starts_with("preferences ")) {
      // "preferences <tab>|<control>|<needle>"
      const auto rest = mode.substr(12);
      const auto first = rest.find('|');
      const auto second = rest.find('|', first + 1);
      exercise_preferences(app, rest.substr(0, first), rest.substr(first + 1, second - first - 1),
                           rest.substr(second + 1));
    } else if (mode == "failure page") {
      exercise_failure_page(app);
    } else if (mode == "page text") {
      watch_page_text(app);
    } else if (mode == "shell load") {
      exercise_shell_load(app);
    } else if (mode.starts_with("refusals ")) {
      exercise_refusals(app, mode.substr(9));
    } else if (mode.starts_with("sign in ")) {
      exercise_sign_in(app);
    } else if (mode == "runtime roads") {
      exercise_runtime_roads(app);
    }
    return {};
  });
  auto app = builder.build({(test::binary_dir() / "orrery-desktop").string()});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run(handle_run_event);
}

TEST(AppHost, Run) {
  const char* mode = std::getenv(test::host_mode_env);
  if (mode == nullptr) {
    GTEST_SKIP() << "runs only as the application host";
  }
  run_host(mode);
}

}  // namespace
}  // namespace orrery
