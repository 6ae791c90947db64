// A page's alert and confirm become the toolkit's message dialogs: the page waits for the answer
// as in a browser, and gets the button the user pressed. The test binary starts itself again as
// a small host application and answers the dialogs with the keyboard.

#include <gtest/gtest.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"
#include "framework/webview_frame.hpp"
#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Path of the JSON file the dialog host writes its answers to; its presence in the environment is
// also what makes a re-started copy of this binary act as the dialog host instead of skipping.
constexpr const char* dialog_result_env = "ORRERY_E2E_DIALOG_RESULT";
constexpr const char* host_title = "dialog host";

// The timer runs this script every 300 ms. Only the first call sets __started and schedules the
// dialogs; every later call returns "" until __done holds the answers as JSON text. The setTimeout
// lets the first evaluation return at once instead of waiting on the first confirm.
constexpr const char* exercise = R"js((function () {
  if (window.__started) return window.__done || "";
  window.__started = true;
  setTimeout(function () {
    const out = {};
    out.first = confirm("Stop the runtime?");
    out.second = confirm("Really stop it?");
    out.alert = alert("Stopped.");
    out.after = "alert returned";
    window.__done = JSON.stringify(out);
  }, 1500);
  return "";
})())js";

// Expects dialog_result_env to be set, as DialogHost.Run checks. Builds a one-window app whose
// page runs `exercise`, writes the first object result to the file and exits with status 0.
[[noreturn]] void run_dialog_host() {
  const std::string result = std::getenv(dialog_result_env);
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-dialogs";
  framework::WindowConfig window;
  window.label = "main";
  window.title = host_title;
  window.url = framework::app_url("index.html");
  window.width = 640;
  window.height = 400;
  config.windows = {window};
  builder.config(config);
  builder.permissions(context::command_allowed, context::granted_origins);
  builder.invoke_handler([](framework::InvokeRequest&) { return false; });
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    wxWebView* view = app.core()->find_window("main")->webview();
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      // The script's string return comes back as JSON text, so a string is parsed a second time.
      // The "" from an unfinished run parses to the string "", then to a discarded value, so it is
      // not an object and is ignored.
      auto seen = json::parse(std::string(event.GetString().utf8_str()), nullptr, false);
      if (seen.is_string()) {
        seen = json::parse(seen.get<std::string>(), nullptr, false);
      }
      if (seen.is_object()) {
        std::ofstream(result) << seen.dump();
        app.request_exit(0);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [view](wxTimerEvent&) {
      // Runs only once the app-scheme page has loaded and is not busy, so the script never lands
      // on a blank or half-loaded page.
      if (view->GetCurrentURL().StartsWith("loom://") && !view->IsBusy()) {
        view->RunScriptAsync(exercise);
      }
    });
    timer->Start(300);
    return {};
  });
  auto app = builder.build({"dialog-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

// Skipped in a normal run; the scenario test below re-launches this binary filtered to this test
// with the result path set.
TEST(DialogHost, Run) {
  if (std::getenv(dialog_result_env) == nullptr) {
    GTEST_SKIP() << "runs only as the dialog host";
  }
  run_dialog_host();
}

// xdotool prints one window id per line. For example, "12\n34\n" gives {"12", "34"}, a last id
// without a newline is kept, and empty output gives no ids.
std::vector<std::string> windows_titled(const std::string& title) {
  const auto ids =
      test::capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < ids.size();) {
    const auto end = ids.find('\n', at);
    out.push_back(ids.substr(at, end - at));
    at = end == std::string::npos ? ids.size() : end + 1;
  }
  return out;
}

// Waits for a dialog beside the host's own window and presses `key` in it.
bool answer_dialog(const std::string& frame, const std::string& key) {
  std::string dialog;
  const bool shown = test::wait_until(
      [&] {
        // Any visible window with the host's title other than the frame counts as the dialog; if
        // there are several, the last id found wins.
        for (const auto& id : windows_titled(host_title)) {
          if (id != frame) {
            dialog = id;
          }
        }
        return !dialog.empty();
      },
      test::hang_bound);
  if (!shown) {
    return false;
  }
  std::this_thread::sleep_for(300ms);
  test::capture("xdotool windowfocus " + dialog + " 2>/dev/null; sleep 0.2; xdotool key " + key);
  // The dialog goes away once answered.
  return test::wait_until(
      [&] {
        const auto now = windows_titled(host_title);
        return std::find(now.begin(), now.end(), dialog) == now.end();
      },
      test::hang_bound);
}

TEST(ScriptDialogs, AlertAndConfirmAreNativeDialogsThatThePageWaitsFor) {
  test::TempDir dir;
  // Re-runs this executable with its own private XDG_RUNTIME_DIR.
  test::Process host(std::filesystem::read_symlink("/proc/self/exe"),
                     {"--gtest_filter=DialogHost.Run"},
                     {{dialog_result_env, (dir.path() / "result.json").string()},
                      {"XDG_RUNTIME_DIR", dir.path().string()}});
  // Exactly one window, the frame, must exist before any dialog shows, so its id can be told apart
  // from the dialogs' ids.
  ASSERT_TRUE(test::wait_until([] { return windows_titled(host_title).size() == 1; }, 60s))
      << host.stderr_text();
  const auto frame = windows_titled(host_title).front();

  // The keys follow the script's order: Escape cancels the first confirm (false), Return accepts
  // the second (true), and Return dismisses the alert.
  ASSERT_TRUE(answer_dialog(frame, "Escape")) << host.stderr_text();
  ASSERT_TRUE(answer_dialog(frame, "Return")) << host.stderr_text();
  ASSERT_TRUE(answer_dialog(frame, "Return")) << host.stderr_text();

  ASSERT_EQ(host.wait(test::hang_bound), 0) << host.stderr_text();
  const auto seen = json::parse(test::read_file(dir.path() / "result.json"));
  EXPECT_EQ(seen["first"], false);
  EXPECT_EQ(seen["second"], true);
  // alert returns undefined, which JSON.stringify drops, so "after" is what shows the alert
  // returned once it was dismissed.
  EXPECT_EQ(seen["after"], "alert returned");
}

}  // namespace
}  // namespace orrery
