// The IPC bridge in a real window: the invoke key, the grant check with the page's real address,
// replies, and events that reach only listening pages. The test binary starts itself again as a
// small host application built on the framework.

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
#include "framework/invoke.hpp"
#include "framework/webview_frame.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// When this variable is set, BridgeHost.Run acts as the host. Its value is the path where the host
// writes its JSON report.
constexpr const char* bridge_result_env = "ORRERY_E2E_BRIDGE_RESULT";

// Runs once the page has loaded; leaves its findings in window.__done.
constexpr const char* exercise = R"js((async function () {
  if (window.__started) return;
  window.__started = true;
  const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);
  const out = {};
  const channel = window.__loomIpc || window.webkit.messageHandlers.__loomIpc;
  channel.postMessage("{not json");
  channel.postMessage(JSON.stringify({ cmd: "get_settings", args: { probe: "forged" }, id: 900001, page: "forged", key: "wrong" }));
  channel.postMessage(JSON.stringify({ cmd: "get_settings", args: { probe: "forged" }, id: 900002, page: "forged" }));
  channel.postMessage(JSON.stringify([1, 2, 3]));
  out.allowed = await settle(window.__LOOM__.core.invoke("get_settings", { probe: "test" }));
  out.refused = await settle(window.__LOOM__.core.invoke("no_such_command", { probe: "test" }));
  out.unserved = await settle(window.__LOOM__.core.invoke("quota_get", { probe: "test" }));
  const heard = [];
  const stop = await window.__LOOM__.event.listen("bridge-test", (e) => heard.push(e.payload));
  await window.__LOOM__.event.emit("bridge-test", { n: 1 });
  await new Promise((r) => setTimeout(r, 400));
  stop();
  await new Promise((r) => setTimeout(r, 100));
  await window.__LOOM__.event.emit("bridge-test", { n: 2 });
  await new Promise((r) => setTimeout(r, 400));
  out.heard = heard;
  window.__done = JSON.stringify(out);
})(); window.__done || "")js";

[[noreturn]] void run_bridge_host() {
  // Reached only after BridgeHost.Run has checked that the variable is set, so getenv does not
  // return null here.
  const std::string result = std::getenv(bridge_result_env);
  // Shared between the invoke handler and the setup callback, so that the report can include every
  // probe call the handler saw.
  auto calls = std::make_shared<json>(json::array());
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-bridge";
  framework::WindowConfig window;
  window.label = "main";
  window.title = "bridge host";
  window.url = framework::app_url("index.html");
  window.width = 640;
  window.height = 400;
  config.windows = {window};
  builder.config(config);
  builder.permissions(context::command_allowed, context::granted_origins);
  // Returning false leaves the request unhandled. quota_get is still recorded below, and the test
  // expects its "not found" error. no_such_command never shows up in calls, so the permission
  // check refuses it before the handler runs.
  builder.invoke_handler([calls](framework::InvokeRequest& request) {
    // The page makes calls of its own; only the probe's calls are counted.
    if (request.args.is_object() && request.args.contains("probe")) {
      calls->push_back(request.command + ":" + request.args["probe"].get<std::string>());
    }
    if (request.command != "get_settings") {
      return false;
    }
    request.responder.resolve(json{{"version", 1}});
    return true;
  });
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    wxWebView* view = app.core()->find_window("main")->webview();
    const auto deadline = std::chrono::steady_clock::now() + test::host_bound;
    // Each RunScriptAsync result arrives here. Until the page sets window.__done, the script
    // yields an empty string, which does not parse to an object. Once it is set, the result is the
    // JSON text, possibly wrapped as a JSON string, so it is parsed a second time.
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      auto text = std::string(event.GetString().utf8_str());
      auto seen = json::parse(text, nullptr, false);
      if (seen.is_string()) {
        seen = json::parse(seen.get<std::string>(), nullptr, false);
      }
      const bool done = seen.is_object();
      // After test::host_bound without a finished result, the host still writes the probe calls
      // but exits with 3, so the outer test fails on its exit code.
      if (done || std::chrono::steady_clock::now() > deadline) {
        json report = done ? seen : json::object();
        report["calls"] = *calls;
        std::ofstream(result) << report.dump();
        app.request_exit(done ? 0 : 3);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [view](wxTimerEvent&) {
      if (view->GetCurrentURL().StartsWith("loom://") && !view->IsBusy()) {
        view->RunScriptAsync(exercise);
      }
    });
    timer->Start(200);
    return {};
  });
  // If building the app fails, abort_startup is given the error.
  auto app = builder.build({"bridge-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

TEST(BridgeHost, Run) {
  // In an ordinary test run the variable is unset, so this test skips. Only the child process
  // started below runs the host.
  if (std::getenv(bridge_result_env) == nullptr) {
    GTEST_SKIP() << "runs only as the bridge host";
  }
  run_bridge_host();
}

TEST(Bridge, KeyGrantsRepliesAndEventsInARealWindow) {
  test::TempDir dir;
  const auto result = dir.path() / "bridge.json";
  // The test binary starts itself through /proc/self/exe, with a filter that selects only
  // BridgeHost.Run. It passes the result path and a private runtime directory.
  test::Process host(
      std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=BridgeHost.Run"},
      {{bridge_result_env, result.string()}, {"XDG_RUNTIME_DIR", dir.path().string()}});
  ASSERT_EQ(host.wait(test::host_wait), 0) << host.stderr_text();
  const auto seen = json::parse(test::read_file(result));
  // get_settings is the only command the handler resolves, and it resolves with {"version": 1}.
  EXPECT_EQ(seen["allowed"], json::parse(R"(["ok", {"version": 1}])"));
  EXPECT_EQ(seen["refused"],
            json::parse(R"(["err", "Command no_such_command not allowed by ACL"])"));
  EXPECT_EQ(seen["unserved"], json::parse(R"(["err", "Command quota_get not found"])"));
  // Heard while listening, not after.
  EXPECT_EQ(seen["heard"], json::parse(R"([{"n": 1}])"));
  // Messages without the right key, or malformed, never reached the application.
  EXPECT_EQ(seen["calls"], json::parse(R"(["get_settings:test", "quota_get:test"])"));
}

}  // namespace
}  // namespace orrery
