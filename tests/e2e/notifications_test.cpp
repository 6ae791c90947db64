// Desktop notifications from a page in a real window: the page's Notification interface reaches
// the desktop's notification service on a private session bus, and a click there comes back to
// the page. The test binary starts itself again as a small host application on the framework.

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
#include "framework/plugins/notification.hpp"
#include "framework/webview_frame.hpp"
#include "support/notification_bus.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* notify_result_env = "ORRERY_E2E_NOTIFY_RESULT";

// Runs once the page has loaded; leaves its findings in window.__done.
constexpr const char* exercise = R"js((async function () {
  // Not before the bridge is there: on a loaded machine the first run can come first. The click
  // is awaited for less than the host's own bound, so a missing one is reported as such.
  if (window.__started || !window.__LOOM__) return;
  window.__started = true;
  const out = {};
  try {
  out.permission = await Notification.requestPermission();
  out.staticPermission = Notification.permission;
  out.granted = await window.__LOOM__.notification.isPermissionGranted();
  const events = [];
  const clicked = new Promise((resolve) => {
    const n = new Notification("Zezud approved", { body: "Your skill is published." });
    n.onclick = () => { events.push("click"); resolve("clicked"); };
    n.onshow = () => events.push("show");
    n.onerror = () => { events.push("error"); resolve("failed"); };
  });
  out.outcome = await Promise.race([clicked, new Promise((r) => setTimeout(() => r("timeout"), 150000))]);
  out.events = events;
  } catch (e) { out.error = String(e && e.message ? e.message : e); }
  window.__done = JSON.stringify(out);
})(); window.__done || "")js";

[[noreturn]] void run_notify_host() {
  // Only reached through NotifyHost.Run, which skips when the variable is unset; the test sets it
  // to the file where the host writes the page's findings.
  const std::string result = std::getenv(notify_result_env);
  framework::AppBuilder builder;
  builder.plugin(framework::plugins::notifications());
  framework::AppConfig config;
  // The first test expects this identifier as both the notification's icon and its desktop-entry
  // hint.
  config.identifier = "com.quellcraft.desktop.e2e-notify";
  // The first test expects this product name as the notification's app_name.
  config.package.product_name = "Zezud Loom";
  framework::WindowConfig window;
  window.label = "main";
  window.title = "notify host";
  window.url = framework::app_url("index.html");
  window.width = 640;
  window.height = 400;
  config.windows = {window};
  builder.config(config);
  // The real command and origin tables judge the app's own page here, so the test also covers that
  // they let it reach the notification plugin.
  builder.permissions(context::command_allowed, context::granted_origins);
  // The embedded page's own calls of shell commands find no handler here.
  builder.invoke_handler([](framework::InvokeRequest&) { return false; });
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    wxWebView* view = app.core()->find_window("main")->webview();
    // The deadline is fixed once at setup; any script result that arrives after it ends the host,
    // finished or not.
    const auto deadline = std::chrono::steady_clock::now() + test::host_bound;
    // Each RunScriptAsync answers here. The script's last expression is `window.__done || ""`, so
    // until the page has finished, the result is an empty string.
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      // parse with exceptions off yields a discarded value on bad input rather than throwing.
      auto seen = json::parse(std::string(event.GetString().utf8_str()), nullptr, false);
      // The page's value is itself a JSON string, which can come back encoded once more, so a
      // string is parsed a second time.
      if (seen.is_string()) {
        seen = json::parse(seen.get<std::string>(), nullptr, false);
      }
      // Only an object counts as done; for example "" parses to a discarded value, so the timer
      // simply runs the script again.
      const bool done = seen.is_object();
      if (done || std::chrono::steady_clock::now() > deadline) {
        // On timeout the file gets "{}", which read_result turns into all-null members, and exit
        // code 3 fails the test's wait assertion.
        std::ofstream(result) << (done ? seen : json::object()).dump();
        app.request_exit(done ? 0 : 3);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [view](wxTimerEvent&) {
      if (view->GetCurrentURL().StartsWith("loom://") && !view->IsBusy()) {
        view->RunScriptAsync(exercise);
      }
    });
    // Ticks every 200 ms; each tick's result comes back through the handler above.
    timer->Start(200);
    return {};
  });
  auto app = builder.build({"notify-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

// Skipped in a normal run; the child process that start_host launches runs only this test, through
// the gtest filter.
TEST(NotifyHost, Run) {
  if (std::getenv(notify_result_env) == nullptr) {
    GTEST_SKIP() << "runs only as the notification host";
  }
  run_notify_host();
}

// Starts this binary again as the host. DBUS_SESSION_BUS_ADDRESS points at the private bus, so its
// notifications reach only the fake service, if one is there.
std::unique_ptr<test::Process> start_host(const test::TempDir& dir, const std::string& bus) {
  return std::make_unique<test::Process>(
      std::filesystem::read_symlink("/proc/self/exe"),
      std::vector<std::string>{"--gtest_filter=NotifyHost.Run"},
      std::map<std::string, std::string>{{notify_result_env, (dir.path() / "result.json").string()},
                                         {"XDG_RUNTIME_DIR", dir.path().string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", bus}});
}

// What the page found; a member it could not fill reads as null, so a failure says which.
json read_result(const test::TempDir& dir) {
  const auto text = test::read_file(dir.path() / "result.json");
  auto seen = json::parse(text, nullptr, false);
  EXPECT_TRUE(seen.is_object()) << text;
  EXPECT_FALSE(seen.contains("error")) << text;
  json filled = json::object();
  // For example, if the page threw before the click, outcome and events read null, and its error
  // member fails the check above.
  for (const auto* key : {"permission", "staticPermission", "granted", "outcome", "events"}) {
    filled[key] = seen.is_object() ? seen.value(key, json()) : json();
  }
  return filled;
}

TEST(PageNotifications, ReachTheDesktopServiceAndAClickComesBackToThePage) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  test::FakeNotificationService service(bus);
  ASSERT_TRUE(service.ready());
  test::TempDir dir;
  auto host = start_host(dir, bus.address());

  // The first Notify call on the fake service shows that the page's constructor reached the
  // desktop.
  ASSERT_TRUE(test::wait_until([&] { return !service.notify_calls().empty(); }, test::host_wait))
      << host->stderr_text();
  const auto call = service.notify_calls().front();
  EXPECT_EQ(call["summary"], "Zezud approved");
  EXPECT_EQ(call["body"], "Your skill is published.");
  EXPECT_EQ(call["app_name"], "Zezud Loom");
  EXPECT_EQ(call["icon"], "com.quellcraft.desktop.e2e-notify");
  EXPECT_EQ(call["hints"]["desktop-entry"], "com.quellcraft.desktop.e2e-notify");
  // The page handles a click (onclick), so the desktop offers one.
  EXPECT_EQ(call["actions"], json::parse(R"(["default", "Open"])"));
  // Invoking the default action by the service's id stands in for the user's click; the page's
  // onclick resolves, and the host writes its result and exits.
  ASSERT_TRUE(service.invoke_action(call["id"].get<std::uint32_t>()));

  ASSERT_EQ(host->wait(test::host_wait), 0) << host->stderr_text();
  const auto seen = read_result(dir);
  EXPECT_EQ(seen["permission"], "granted");
  EXPECT_EQ(seen["staticPermission"], "granted");
  EXPECT_EQ(seen["granted"], true);
  EXPECT_EQ(seen["outcome"], "clicked");
  EXPECT_EQ(seen["events"], json::parse(R"(["show", "click"])"));
  // Exactly one Notify call: the script's repeated runs must not create a second notification.
  EXPECT_EQ(service.notify_calls().size(), 1u);
}

// With no fake service on the bus, the permission reads denied and onerror fires, so the outcome
// is "failed" rather than "timeout".
TEST(PageNotifications, WithoutAServiceThePermissionIsDeniedAndNothingIsShown) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  test::TempDir dir;
  auto host = start_host(dir, bus.address());
  ASSERT_EQ(host->wait(test::host_wait), 0) << host->stderr_text();
  const auto seen = read_result(dir);
  EXPECT_EQ(seen["permission"], "denied");
  EXPECT_EQ(seen["staticPermission"], "denied");
  EXPECT_EQ(seen["granted"], false);
  EXPECT_EQ(seen["outcome"], "failed");
  EXPECT_EQ(seen["events"], json::parse(R"(["error"])"));
}

}  // namespace
}  // namespace orrery
