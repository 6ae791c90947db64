// A reply goes only to the document that asked: the window shows another document by the time
// the answer is ready, and that document has made itself an IPC object to catch it. The bridge
// script, given a document of another origin than its own, defines nothing there. The test
// binary starts itself again as a small host application built on the framework.

#include <gtest/gtest.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"
#include "framework/bridge.hpp"
#include "framework/invoke.hpp"
#include "framework/webview_frame.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* reply_result_env = "ORRERY_E2E_REPLY_RESULT";

// In the replacing document, once it is the window's document: the bridge script of the app's
// origin, then a catcher for replies. It answers "replaced" once it has run there.
std::string replacing_document_script() {
  return R"js(if (location.href === "about:blank" && !window.__replaced) {
window.__replaced = true;
)js" + framework::bridge_script(std::string(64, 'a'), framework::app_origin) +
         R"js(;
window.__bridged = typeof window.__LOOM__;
window.__LOOM_IPC__ = { __resolve: function (page, id, ok, payload) {
  window.__caught = JSON.stringify(payload);
} };
}
window.__replaced ? "replaced" : "waiting")js";
}

[[noreturn]] void run_reply_host() {
  const std::string result = std::getenv(reply_result_env);
  auto held = std::make_shared<std::optional<framework::Responder>>();
  auto step = std::make_shared<int>(0);
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-reply";
  framework::WindowConfig window;
  window.label = "main";
  window.title = "reply host";
  window.url = framework::app_url("index.html");
  window.width = 640;
  window.height = 400;
  config.windows = {window};
  builder.config(config);
  builder.permissions(context::command_allowed, context::granted_origins);
  builder.invoke_handler([held](framework::InvokeRequest& request) {
    if (request.command != "get_settings" || !request.args.is_object() ||
        !request.args.contains("probe")) {
      return false;
    }
    held->emplace(std::move(request.responder));
    return true;
  });
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    wxWebView* view = app.core()->find_window("main")->webview();
    const auto deadline = std::chrono::steady_clock::now() + test::host_bound;
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      const std::string text(event.GetString().utf8_str());
      if (*step == 2 && (text == "replaced" || text == "\"replaced\"")) {
        *step = 3;
      }
      auto seen = json::parse(text, nullptr, false);
      if (seen.is_string()) {
        seen = json::parse(seen.get<std::string>(), nullptr, false);
      }
      if (*step == 4 && seen.is_object()) {
        std::ofstream(result) << seen.dump();
        app.request_exit(0);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
      if (std::chrono::steady_clock::now() > deadline) {
        app.request_exit(3);
        return;
      }
      const auto url = std::string(view->GetCurrentURL().utf8_str());
      if (*step == 0 && held->has_value()) {
        *step = 1;
      }
      if (*step == 0 && url.starts_with("loom://") && !view->IsBusy()) {
        // The view names the address it was asked for before its document replaces the blank
        // one it starts with, so the page is asked until it has its bridge; it calls once.
        view->RunScriptAsync(
            "window.__LOOM__ && !window.__probed && (window.__probed = true, "
            "window.__LOOM__.core.invoke('get_settings', { probe: 1 }), 1)");
      } else if (*step == 1) {
        // The shell's own load: the guard lets a blank page through only then.
        (void)app.get_window("main")->navigate("about:blank");
        *step = 2;
      } else if (*step == 2) {
        // Asked until the blank page is the document, for the same reason.
        view->RunScriptAsync(replacing_document_script());
      } else if (*step == 3) {
        // The answer the first document waited for, ready only now.
        (*held)->resolve(json{{"home", "/home/someone"}});
        *step = 4;
      } else if (*step == 4) {
        view->RunScriptAsync(
            "JSON.stringify({ bridged: window.__bridged, caught: window.__caught || null })");
      }
    });
    timer->Start(300);
    return {};
  });
  auto app = builder.build({"reply-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

TEST(ReplyHost, Run) {
  if (std::getenv(reply_result_env) == nullptr) {
    GTEST_SKIP() << "runs only as the reply host";
  }
  run_reply_host();
}

TEST(ReplyBinding, AnAnswerReadyAfterTheDocumentWasReplacedReachesNoOtherDocument) {
  test::TempDir dir;
  const auto result = dir.path() / "reply.json";
  test::Process host(
      std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=ReplyHost.Run"},
      {{reply_result_env, result.string()}, {"XDG_RUNTIME_DIR", dir.path().string()}});
  ASSERT_EQ(host.wait(test::host_wait), 0) << host.stderr_text();
  const auto seen = json::parse(test::read_file(result));
  EXPECT_EQ(seen["caught"], nullptr) << seen.dump();
  // The app's bridge script in a document of another origin defined nothing.
  EXPECT_EQ(seen["bridged"], "undefined") << seen.dump();
}

}  // namespace
}  // namespace orrery
