// The embedded pages' layout in a real window under Xvfb, at the windows' content sizes and with
// the text scaled: what the page reports of its own boxes (getBoundingClientRect) after its fonts
// have loaded. The test binary starts itself again as a small host application with one window
// of exactly the content size; the menu bar of the real program is not part of it.

#include <gtest/gtest.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
using json = nlohmann::json;

constexpr const char* url_env = "ORRERY_E2E_LAYOUT_URL";
constexpr const char* size_env = "ORRERY_E2E_LAYOUT_SIZE";
constexpr const char* zoom_env = "ORRERY_E2E_LAYOUT_TEXT_ZOOM";
constexpr const char* probe_env = "ORRERY_E2E_LAYOUT_PROBE";
constexpr const char* layout_result_env = "ORRERY_E2E_LAYOUT_RESULT";

// Answers of the host's bridge; any other command is refused. The metadata is that of a build
// whose updates come from the release host, so the Updates tab shows all of its rows.
constexpr const char* answers = R"json({
  "get_app_metadata": {"version": "1.0.68", "build": "", "commit": ""},
  "get_detected_instance": {"pid": 4242, "port": 51730, "startedAt": "", "source": "npx-cli"},
  "get_settings": {"version": 1,
    "general": {"theme": "light", "language": "auto", "launch_at_login": false,
      "default_project_folder": "/home/ana-maria/Projects/clients/northwind/skills-workspace-2026"},
    "updates": {"channel": "stable", "auto_check": true, "last_checked_at": null,
      "last_known_version": null, "skipped_version": null},
    "privacy": {"telemetry_enabled": false, "crash_reporting_enabled": false},
    "advanced": {"log_level": "info"}, "loom": {"lifecycleDefault": "ask"}}
})json";

// Shared by the probes: a box as plain numbers, and the elements between `el` and the document
// whose overflow is not visible (they would cut a focus ring drawn outside `el`).
constexpr const char* probe_helpers = R"js(
function box(el) {
  var r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}
function clippers(el) {
  var found = [];
  for (var at = el.parentElement; at && at !== document.body; at = at.parentElement) {
    var style = getComputedStyle(at);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") found.push(at.className || at.tagName);
  }
  return found;
}
function page() {
  var root = document.documentElement;
  return { innerWidth: window.innerWidth, innerHeight: window.innerHeight,
    scrollWidth: root.scrollWidth, scrollHeight: root.scrollHeight,
    clientWidth: root.clientWidth, clientHeight: root.clientHeight };
}
function fontsReady() {
  return document.fonts && document.fonts.status === "loaded" && document.readyState === "complete";
}
)js";

// The lifecycle modal once the detected instance shows: its three choices, the check box with
// its label, and Cancel.
constexpr const char* lifecycle_probe = R"js(
var choices = Array.prototype.slice.call(document.querySelectorAll("button.action"));
var check = document.querySelector("input[type=checkbox]");
var cancel = Array.prototype.slice.call(document.querySelectorAll("button")).filter(function (b) {
  return b.textContent === "Cancel"; })[0];
if (choices.length !== 3 || !check || !cancel || !fontsReady()) return "";
var controls = choices.concat([check.closest("label") || check, cancel]);
return JSON.stringify({ page: page(), controls: controls.map(function (el) {
  return { name: el.textContent.trim().slice(0, 40) || el.tagName, box: box(el), clippers: clippers(el) };
}) });
)js";

// The preferences page on Advanced: scrolled to its end, a refused change of the log level
// (chosen from its list) raises an error toast; then the rows' label columns, the toast and every
// control still in sight.
constexpr const char* preferences_probe = R"js(
var content = document.querySelector("main.content");
var level = document.getElementById("log-level");
if (!content || !level || !fontsReady()) return "";
if (!window.__scrolled) {
  window.__scrolled = true;
  content.scrollTop = content.scrollHeight;
  return "";
}
// The list closes when the page scrolls under it: opened only once the scroll is over, and again
// if it closed meanwhile.
if (!window.__chosen) {
  var options = document.querySelectorAll("[role=option]");
  if (options.length < 5) {
    level.click();
    return "";
  }
  window.__chosen = true;
  options[3].click(); // "debug"
  return "";
}
var toast = document.querySelector("[role=alert]");
if (!toast) return "";
var view = box(content);
var shown = [];
document.querySelectorAll("main.content button, main.content select, main.content input").forEach(function (el) {
  var b = box(el);
  var top = Math.max(b.top, view.top), bottom = Math.min(b.bottom, view.bottom);
  if (bottom - top > 1) shown.push({ name: el.textContent.trim() || el.id || el.tagName,
    box: { left: b.left, top: top, right: b.right, bottom: bottom } });
});
var labels = Array.prototype.slice.call(document.querySelectorAll(".row-text")).map(function (el) {
  return { name: el.firstElementChild ? el.firstElementChild.textContent : "", width: box(el).right - box(el).left };
});
return JSON.stringify({ page: page(), toast: { name: toast.textContent, box: box(toast) }, shown: shown, labels: labels });
)js";

// The rows of the General tab once its settings show.
constexpr const char* general_probe = R"js(
var rows = document.querySelectorAll(".row-text");
if (rows.length < 4 || !document.querySelector("code.path[title*=northwind]") || !fontsReady()) return "";
return JSON.stringify({ page: page(), labels: Array.prototype.slice.call(rows).map(function (el) {
  return { name: el.firstElementChild ? el.firstElementChild.textContent : "", width: box(el).right - box(el).left };
}) });
)js";

// One preferences tab once its content has stopped changing: where the tab's last element (its
// deepest last child) lies against the scrolling column and the window as the tab opens, and
// again with the column scrolled to its end.
constexpr const char* reach_probe = R"js(
var content = document.querySelector("main.content");
var tab = content && content.querySelector("section.tab");
if (!tab || !fontsReady()) return "";
var size = content.scrollHeight + "/" + tab.querySelectorAll("*").length;
if (window.__size !== size) {
  window.__size = size;
  window.__still = 0;
  return "";
}
if (++window.__still < 5) return "";
// Decoration hidden from assistive technology (a list's caret) does not count.
var last = tab;
for (;;) {
  var kids = Array.prototype.filter.call(last.children, function (el) {
    return el.getAttribute("aria-hidden") !== "true" && el.getClientRects().length > 0; });
  if (kids.length === 0) break;
  last = kids[kids.length - 1];
}
var opened = box(last);
content.scrollTop = content.scrollHeight;
return JSON.stringify({ page: page(), content: box(content), name: last.textContent.trim(),
  opened: opened, scrolled: box(last) });
)js";

json parse_result(const wxString& text) {
  auto value = json::parse(text.utf8_string(), nullptr, false);
  // The toolkit may hand the string back JSON-quoted.
  if (value.is_string()) {
    value = json::parse(value.get<std::string>(), nullptr, false);
  }
  return value;
}

[[noreturn]] void run_layout_host() {
  const std::string url = std::getenv(url_env);
  const std::string size = std::getenv(size_env);
  const float zoom = std::stof(std::getenv(zoom_env));
  const std::string probe =
      std::string("(function () {") + probe_helpers + std::getenv(probe_env) + "})()";
  const fs::path result = std::getenv(layout_result_env);

  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-layout";
  framework::WindowConfig window;
  window.label = "host";
  window.title = "layout host";
  window.url = "about:blank";
  window.width = std::stoi(size.substr(0, size.find('x')));
  window.height = std::stoi(size.substr(size.find('x') + 1));
  config.windows = {window};
  builder.config(config);
  builder.permissions([](std::string_view, std::string_view, std::string_view) { return true; },
                      [](std::string_view) {
                        return std::vector<std::string>{std::string(framework::app_origin)};
                      });
  builder.invoke_handler([](framework::InvokeRequest& request) {
    const auto table = nlohmann::ordered_json::parse(answers);
    if (table.contains(request.command)) {
      request.responder.resolve(table[request.command]);
    } else {
      request.responder.reject("not allowed");
    }
    return true;
  });
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    auto* frame = app.core()->find_window("host");
    if (frame == nullptr) {
      return fail("no host window");
    }
    wxWebView* view = frame->webview();
    // Text scaled as the desktop's text-size setting does: the text grows, the layout's pixels
    // stay.
    view->SetZoomType(wxWEBVIEW_ZOOM_TYPE_TEXT);
    view->SetZoomFactor(zoom);
    const auto deadline = std::chrono::steady_clock::now() + test::host_bound;
    view->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [=](wxWebViewEvent& event) {
      const auto seen = parse_result(event.GetString());
      const bool done = seen.is_object();
      if (done || std::chrono::steady_clock::now() > deadline) {
        std::ofstream(result) << (done ? seen : json::object()).dump();
        app.request_exit(done ? 0 : 3);
      }
    });
    auto* timer = new wxTimer();  // Lives until the process ends.
    timer->Bind(wxEVT_TIMER, [view, probe](wxTimerEvent&) {
      if (view->GetCurrentURL().StartsWith("loom://") && !view->IsBusy()) {
        view->RunScriptAsync(probe);
      }
    });
    timer->Start(100);
    return app.get_window("host")->navigate(url);
  });
  auto app = builder.build({"layout-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

// Not a test of its own: the body of the host process, which never returns.
TEST(PageLayoutHost, Run) {
  if (std::getenv(url_env) == nullptr) {
    GTEST_SKIP() << "runs only as the layout host";
  }
  run_layout_host();
}

struct Layout {
  std::string url;
  std::string size;
  std::string text_zoom;
  std::string probe;
};

// A host per layout, all at once; what each page reported, in order.
std::vector<json> measure(const std::vector<Layout>& layouts) {
  test::TempDir dir;
  std::vector<std::unique_ptr<test::Process>> hosts;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const auto& layout = layouts[i];
    hosts.push_back(std::make_unique<test::Process>(
        fs::read_symlink("/proc/self/exe"),
        std::vector<std::string>{"--gtest_filter=PageLayoutHost.Run"},
        std::map<std::string, std::string>{
            {url_env, layout.url},
            {size_env, layout.size},
            {zoom_env, layout.text_zoom},
            {probe_env, layout.probe},
            {layout_result_env, (dir.path() / (std::to_string(i) + ".json")).string()},
            {"NO_AT_BRIDGE", "1"}}));
  }
  std::vector<json> seen;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i]->wait(test::host_wait), 0) << hosts[i]->stderr_text();
    const auto path = dir.path() / (std::to_string(i) + ".json");
    seen.push_back(fs::exists(path) ? json::parse(test::read_file(path), nullptr, false)
                                    : json::object());
  }
  return seen;
}

// The outline of a focused control (2 px, 2 px away) must fit the window too.
constexpr double ring = 4.0;

void expect_no_scrollbars(const json& page, int width, int height) {
  EXPECT_EQ(page.value("innerWidth", 0), width) << page.dump();
  EXPECT_EQ(page.value("innerHeight", 0), height) << page.dump();
  EXPECT_LE(page.value("scrollWidth", 0), page.value("clientWidth", 0)) << page.dump();
  EXPECT_LE(page.value("scrollHeight", 0), page.value("clientHeight", 0)) << page.dump();
}

TEST(PageLayout, LifecycleModalShowsEveryChoiceInItsWindowAtNormalAndLargeText) {
  const auto url = framework::app_url("lifecycle.html");
  const auto seen =
      measure({{url, "720x320", "1", lifecycle_probe}, {url, "720x320", "1.25", lifecycle_probe}});
  const char* names[] = {"text at 100 %", "text at 125 %"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& report = seen[i];
    ASSERT_TRUE(report.contains("controls")) << report.dump();
    expect_no_scrollbars(report["page"], 720, 320);
    ASSERT_EQ(report["controls"].size(), 5u) << report.dump();
    for (const auto& control : report["controls"]) {
      SCOPED_TRACE(control.dump());
      const auto& box = control["box"];
      EXPECT_GE(box["left"].get<double>(), ring);
      EXPECT_GE(box["top"].get<double>(), ring);
      EXPECT_LE(box["right"].get<double>(), 720 - ring);
      EXPECT_LE(box["bottom"].get<double>(), 320 - ring);
      EXPECT_EQ(control["clippers"], json::array()) << "its focus ring would be cut";
    }
  }
}

bool overlap(const json& a, const json& b) {
  return a["left"].get<double>() < b["right"].get<double>() &&
         b["left"].get<double>() < a["right"].get<double>() &&
         a["top"].get<double>() < b["bottom"].get<double>() &&
         b["top"].get<double>() < a["bottom"].get<double>();
}

TEST(PageLayout, PreferencesRowsKeepTheirLabelsWideAndAToastCoversNoControl) {
  const auto seen =
      measure({{framework::app_url("preferences.html#advanced"), "720x540", "1", preferences_probe},
               {framework::app_url("preferences.html#general"), "720x540", "1", general_probe}});
  const auto& report = seen[0];
  ASSERT_TRUE(report.contains("toast")) << report.dump();
  expect_no_scrollbars(report["page"], 720, 540);
  EXPECT_EQ(report["toast"]["name"], "Couldn't update log level.");
  ASSERT_FALSE(report["shown"].empty()) << report.dump();
  for (const auto& control : report["shown"]) {
    EXPECT_FALSE(overlap(control["box"], report["toast"]["box"]))
        << control.dump() << " lies under " << report["toast"].dump();
  }
  for (const auto& tab : seen) {
    ASSERT_TRUE(tab.contains("labels")) << tab.dump();
    expect_no_scrollbars(tab["page"], 720, 540);
    for (const auto& label : tab["labels"]) {
      EXPECT_GE(label["width"].get<double>(), 200) << label.dump();
    }
  }
}

bool inside(const json& inner, const json& outer) {
  return inner["top"].get<double>() >= outer["top"].get<double>() &&
         inner["bottom"].get<double>() <= outer["bottom"].get<double>();
}

// At the window's size every tab shows all of its content, the Updates tab's About links
// included; with larger text the column scrolls to it.
TEST(PageLayout, EveryPreferencesTabShowsItsLastElementAtTheWindowsSize) {
  struct Tab {
    std::string key;
    std::string last;  // the text of the tab's last element
  };
  const std::vector<Tab> tabs{{"general", "English"},
                              {"updates", "Acknowledgements"},
                              {"privacy", "Open logs folder"},
                              {"advanced", "Reset all preferences…"}};
  const std::vector<std::string> zooms{"1", "1.25"};
  std::vector<Layout> layouts;
  for (const auto& zoom : zooms) {
    for (const auto& tab : tabs) {
      layouts.push_back(
          {framework::app_url("preferences.html#" + tab.key), "720x540", zoom, reach_probe});
    }
  }
  const auto seen = measure(layouts);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& tab = tabs[i % tabs.size()];
    const bool normal_text = i < tabs.size();
    SCOPED_TRACE(tab.key + " with text at " + zooms[i / tabs.size()]);
    const auto& report = seen[i];
    ASSERT_TRUE(report.contains("name")) << report.dump();
    expect_no_scrollbars(report["page"], 720, 540);
    EXPECT_EQ(report["name"], tab.last) << report.dump();
    // The column ends inside the window and holds the last element: at once with normal text,
    // once scrolled to its end with larger text.
    const auto& column = report["content"];
    EXPECT_LE(column["bottom"].get<double>(), 540) << report.dump();
    EXPECT_TRUE(inside(report[normal_text ? "opened" : "scrolled"], column)) << report.dump();
  }
}

}  // namespace
}  // namespace orrery
