// Real windows under Xvfb showing the embedded pages through the application's scheme. Each case
// starts this test binary again as a small host application (the framework with one window),
// which probes the page and writes what it saw to a file.

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"
#include "framework/invoke.hpp"
#include "framework/webview_frame.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* host_url_env = "ORRERY_E2E_PAGE_URL";
constexpr const char* host_expect_env = "ORRERY_E2E_PAGE_EXPECT";
// "1", or a command the page must have called before the host reports what it shows.
constexpr const char* host_fake_env = "ORRERY_E2E_PAGE_FAKE_API";
constexpr const char* host_result_env = "ORRERY_E2E_PAGE_RESULT";

// The host's answer to the instances list; other commands are refused.
constexpr const char* instances_reply = R"json([{"pid": 11, "port": 4001, "source": "npx-cli",
  "source_short": "npx", "started_at": "", "is_self": false}])json";

// Once the page and its style sheets have loaded, starts loading its sans-serif font through the
// scheme; reports what the page shows.
constexpr const char* probe = R"js((function () {
  if (!window.__font && document.fonts && document.readyState === "complete") {
    window.__font = "pending";
    document.fonts.load('600 16px "Inter Tight Variable"').then(
      function (faces) { window.__font = faces.length > 0 ? "loaded" : "none"; },
      function () { window.__font = "error"; });
  }
  var root = document.getElementById("root");
  var heading = document.querySelector("h1");
  return JSON.stringify({
    url: location.href,
    title: document.title,
    heading: heading ? heading.textContent : null,
    text: root ? root.innerText : "",
    background: document.body ? getComputedStyle(document.body).backgroundColor : "",
    theme: document.documentElement.dataset.theme || null,
    font: window.__font || null,
    calls: null
  });
})())js";

nlohmann::json parse_probe(const wxString& text) {
  auto value = nlohmann::json::parse(text.utf8_string(), nullptr, false);
  // The toolkit may hand the string back JSON-quoted.
  if (value.is_string()) {
    value = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
  }
  return value.is_discarded() ? nlohmann::json::object() : value;
}

// A text member of the probe's report; "" when it is absent or not a text.
std::string text_of(const nlohmann::json& seen, const char* key) {
  const auto it = seen.find(key);
  return it != seen.end() && it->is_string() ? it->get<std::string>() : std::string();
}

[[noreturn]] void run_page_host() {
  const std::string url = std::getenv(host_url_env);
  const std::string expect = std::getenv(host_expect_env);
  const char* fake_api = std::getenv(host_fake_env);
  const bool fake = fake_api != nullptr;
  const std::string awaited_call = fake && std::string_view(fake_api) != "1" ? fake_api : "";
  const fs::path result = std::getenv(host_result_env);

  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e";
  framework::WindowConfig window;
  window.label = "host";
  window.title = "host";
  window.url = "about:blank";
  window.width = 720;
  window.height = 420;
  config.windows = {window};
  builder.config(config);
  // With the API answering, the page's calls go through the real bridge and are recorded here.
  auto calls = std::make_shared<nlohmann::json>(nlohmann::json::array());
  // The embedded pages' origin is the window's own either way; without the fake every call of
  // theirs is refused.
  builder.permissions([fake](std::string_view, std::string_view, std::string_view) { return fake; },
                      [](std::string_view) {
                        return std::vector<std::string>{std::string(framework::app_origin)};
                      });
  if (fake) {
    builder.invoke_handler([calls](framework::InvokeRequest& request) {
      calls->push_back(request.command);
      if (request.command == "list_loom_instances") {
        request.responder.resolve(nlohmann::ordered_json::parse(instances_reply));
      } else {
        request.responder.reject("not allowed");
      }
      return true;
    });
  }
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    auto* frame = app.core()->find_window("host");
    if (frame == nullptr) {
      return fail("no host window");
    }
    wxWebView* view = frame->webview();
    const auto deadline = std::chrono::steady_clock::now() + test::host_bound;
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      auto seen = parse_probe(event.GetString());
      if (fake) {
        seen["calls"] = *calls;
      }
      // A page may show its text before its calls reach the shell.
      const bool called = awaited_call.empty() ||
                          std::find(calls->begin(), calls->end(), awaited_call) != calls->end();
      const bool rendered = text_of(seen, "text").find(expect) != std::string::npos && called;
      const auto font = text_of(seen, "font");
      const bool settled = !font.empty() && font != "pending";
      const bool late = std::chrono::steady_clock::now() > deadline;
      if ((rendered && settled) || late) {
        std::ofstream(result) << seen.dump();
        app.request_exit(rendered ? 0 : 3);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [view](wxTimerEvent&) { view->RunScriptAsync(probe); });
    timer->Start(100);
    return app.get_window("host")->navigate(url);
  });
  auto app = builder.build({"page-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

// Not a test of its own: the body of the host process, which never returns.
TEST(EmbeddedPagesHost, Run) {
  if (std::getenv(host_url_env) == nullptr) {
    GTEST_SKIP() << "runs only as the page host";
  }
  run_page_host();
}

struct PageCase {
  std::string url;
  std::string expect;
  bool fake_api = false;
  // With the fake API: a command the page must have called before it counts as shown.
  std::string expect_call{};
};

nlohmann::json open_page(const PageCase& page) {
  test::TempDir dir;
  const auto result = dir.path() / "seen.json";
  std::map<std::string, std::string> env{
      {host_url_env, page.url}, {host_expect_env, page.expect}, {host_result_env, result.string()}};
  if (page.fake_api) {
    env[host_fake_env] = page.expect_call.empty() ? "1" : page.expect_call;
  }
  test::Process host(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=EmbeddedPagesHost.Run"},
                     env);
  const auto status = host.wait(test::host_wait);
  EXPECT_EQ(status, 0) << host.stderr_text();
  if (!fs::exists(result)) {
    ADD_FAILURE() << "the host wrote nothing: " << host.stderr_text();
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(test::read_file(result));
}

TEST(EmbeddedPages, InstancesViewRunsItsModuleScriptWithStylesAndFonts) {
  const auto seen = open_page({.url = framework::app_url("lifecycle.html?mode=instances"),
                               .expect = "port 4001 · npx · 11",
                               .fake_api = true});
  EXPECT_EQ(text_of(seen, "heading"), "Loom Instances");
  EXPECT_EQ(text_of(seen, "title"), "Zezud Loom is already running");
  EXPECT_EQ(seen.value("calls", nlohmann::json()), nlohmann::json::array({"list_loom_instances"}));
  const auto theme = text_of(seen, "theme");
  EXPECT_EQ(text_of(seen, "background"),
            theme == "dark" ? "rgb(24, 24, 27)" : "rgb(250, 250, 250)");
  EXPECT_EQ(text_of(seen, "font"), "loaded");
}

TEST(EmbeddedPages, ModalWaitsForAnInstanceWhenEveryCallIsRefused) {
  const auto seen = open_page(
      {.url = framework::app_url("lifecycle.html"), .expect = "Detecting running instances…"});
  EXPECT_EQ(text_of(seen, "heading"), "Zezud Loom is already running");
  EXPECT_NE(text_of(seen, "text").find("Cancel"), std::string::npos);
}

TEST(EmbeddedPages, PreferencesPageOpensTheTabOfItsFragmentWhenEveryCallIsRefused) {
  const auto seen = open_page({.url = framework::app_url("preferences.html#privacy"),
                               .expect = "Send optional usage telemetry",
                               .fake_api = true,
                               .expect_call = "get_settings"});
  EXPECT_EQ(text_of(seen, "title"), "Zezud Loom — Preferences");
  EXPECT_EQ(text_of(seen, "url"), "loom://localhost/preferences.html#privacy");
  const auto calls = seen.value("calls", nlohmann::json::array());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "get_settings"), calls.end()) << calls.dump();
  // Inside the shell the desktop-only controls stay.
  EXPECT_NE(text_of(seen, "text").find("Open logs folder"), std::string::npos);
  EXPECT_EQ(text_of(seen, "font"), "loaded");
}

TEST(EmbeddedPages, UnknownPathShowsTheMainPage) {
  const auto seen = open_page({.url = framework::app_url("api/health"), .expect = "Zezud Loom"});
  EXPECT_EQ(text_of(seen, "heading"), "Zezud Loom");
  EXPECT_EQ(text_of(seen, "url"), "loom://localhost/api/health");
}

}  // namespace
}  // namespace orrery
