// Every road a script has to a new window, from every kind of document in the runtime's page,
// with real clicks and keys: the shell lives, a press opens at most one browser tab and only for
// the document that was pressed, and nothing opens without a press.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

// The roads, in the order a document takes them: its n-th trusted press takes road n. Each also
// runs once as the document loads, with no press. A frame sandboxed without scripts may open
// nothing; a form with a target names no document to the shell and opens nothing.
constexpr const char* roads = R"JS(
// A fresh empty frame's realm, kept out of the way of the clicks.
function other(sandbox) {
  var f = document.createElement("iframe");
  if (sandbox) f.setAttribute("sandbox", sandbox);
  f.style = "position:fixed;left:-500px;top:0;width:10px;height:10px";
  document.body.appendChild(f);
  return f.contentWindow;
}
var ROADS = [
  function (u) { window.open(u); },
  function (u) { document.open(u, "_blank", ""); },
  function (u) { other().Document.prototype.open.call(document, u, "_blank", ""); },
  function (u) { other().open(u, "named", "width=300,height=200"); },
  function (u) { with (document) { open(u, "_blank", ""); } },
  function (u) { var a = document.createElement("a"); a.href = u; a.target = "_blank";
                 document.body.appendChild(a); a.click(); },
  function (u) { other("allow-same-origin allow-popups").open(u); },
  function (u) { other("allow-same-origin allow-popups").Document.prototype.open.call(document, u, "_blank", ""); },
  function (u) { var f = document.createElement("form"); f.action = u; f.target = "_blank";
                 document.body.appendChild(f); f.submit(); }
];
function arm(name) {
  var n = 0;
  function take(kind) {
    var road = n++;
    if (road < ROADS.length) {
      try { ROADS[road]("https://example.org/" + name + "-" + road + "-" + kind); } catch (e) {}
    }
  }
  document.addEventListener("click", function (e) { if (e.isTrusted) take("click"); });
  document.addEventListener("keydown", function (e) { if (e.isTrusted) take("key"); });
  ROADS.forEach(function (road, i) {
    try { road("https://example.org/" + name + "-load-" + i); } catch (e) {}
  });
}
)JS";

constexpr int road_count = 9;
// How many tabs each road opens on its press: exactly one, at most one, none.
enum class Opens { one, at_most_one, none };
constexpr Opens road_opens[road_count] = {Opens::one,         Opens::one,         Opens::one,
                                          Opens::one,         Opens::one,         Opens::one,
                                          Opens::at_most_one, Opens::at_most_one, Opens::none};

std::string roads_outside_page() {
  return std::string(
             "<!doctype html><body style=\"margin:0;height:100vh;background:#cdf\"><script>") +
         roads + "arm('outside'); parent.postMessage('outside-ready', '*');</script>";
}

// The runtime's page: the same-origin frame is this page again, framed; the fresh frame is an
// empty frame whose realm the page fills; the srcdoc frame carries the roads itself.
std::string roads_runtime_page(const std::string& outside) {
  return std::string(R"(<!doctype html><title>window roads</title>
<body style="margin:0"><script id="roads">)") +
         roads + R"(</script><script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const cell = (x, y) => "position:fixed;left:" + x + "px;top:" + y + "px;width:280px;height:280px;border:0";
const source = document.getElementById("roads").textContent;
if (window !== top) {
  document.body.style = "height:100vh;background:#dfc";
  arm("same");
  parent.postMessage("same-ready", "*");
} else {
  const waiting = new Set(["same-ready", "outside-ready"]);
  window.addEventListener("message", (e) => {
    waiting.delete(e.data);
    if (waiting.size === 0) setTimeout(() => report({ step: "ready" }), 500);
  });
  const frame = (x, y, attrs) => {
    const f = document.createElement("iframe");
    f.style = cell(x, y);
    for (const k in attrs) f.setAttribute(k, attrs[k]);
    document.body.appendChild(f);
    return f;
  };
  frame(0, 0, { src: "/?doc=same" });
  frame(300, 0, { src: ")" +
         outside + R"(/outside" });
  const fresh = frame(600, 0, {});
  fresh.contentDocument.body.style = "margin:0;height:100vh;background:#fdc";
  fresh.contentWindow.eval(source + "arm('fresh');");
  frame(0, 300, { srcdoc: "<body style='margin:0;height:100vh;background:#fcd'><script>" + source +
                          "arm('srcdoc');<\/script>" });
  const page = document.createElement("div");
  page.style = cell(300, 300) + ";background:#ccc";
  document.body.appendChild(page);
  arm("page");
}
</script>)";
}

class WindowRoads : public RuntimePageFixture {
 protected:
  static void key(const std::string& name) { capture("xdotool key " + name + " 2>/dev/null"); }
};

TEST_F(WindowRoads, NoDocumentOpensAWindowAndEachPressOpensAtMostOneTab) {
  LoopbackServer outside("127.0.0.2", [](const std::string&) { return roads_outside_page(); });
  write_file(scratch.path() / "page.html", roads_runtime_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();
  std::this_thread::sleep_for(500ms);

  struct Document {
    const char* name;
    int x;
    int y;
  };
  const Document documents[] = {{"page", 440, 440},
                                {"same", 140, 140},
                                {"outside", 440, 140},
                                {"fresh", 740, 140},
                                {"srcdoc", 140, 440}};
  int presses = 0;
  for (const auto& document : documents) {
    // A click, then keys and clicks by turns: the click gives the document the focus the keys
    // need.
    for (int road = 0; road < road_count; ++road) {
      if (road % 2 == 0) {
        click(window, document.x, document.y);
      } else {
        key("x");
      }
      ++presses;
      std::this_thread::sleep_for(400ms);
      ASSERT_TRUE(app.process().running())
          << document.name << " road " << road << app.process().stderr_text();
    }
  }
  const auto all_opened = [&] {
    const auto links = opened();
    for (const auto& document : documents) {
      for (int road = 0; road < road_count; ++road) {
        if (road_opens[road] != Opens::one) {
          continue;
        }
        if (count(links, "/" + std::string(document.name) + "-" + std::to_string(road) + "-") ==
            0) {
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(wait_until(all_opened, test::hang_bound)) << opened() << read_file(app.log_path());
  std::this_thread::sleep_for(1500ms);

  const auto links = opened();
  for (const auto& document : documents) {
    for (int road = 0; road < road_count; ++road) {
      SCOPED_TRACE(std::string(document.name) + " road " + std::to_string(road));
      const auto pressed = "/" + std::string(document.name) + "-" + std::to_string(road) + "-";
      const auto opens = count(links, pressed);
      switch (road_opens[road]) {
        case Opens::one:
          EXPECT_EQ(opens, 1u) << links;
          break;
        case Opens::at_most_one:
          EXPECT_LE(opens, 1u) << links;
          break;
        case Opens::none:
          EXPECT_EQ(opens, 0u) << links;
          break;
      }
      const auto loaded = "/" + std::string(document.name) + "-load-" + std::to_string(road);
      EXPECT_EQ(count(links, loaded), 0u) << links;
    }
  }
  EXPECT_LE(count(links, "open -- "), static_cast<std::size_t>(presses)) << links;
  EXPECT_EQ(app.process().stderr_text().find("_M_is_engaged"), std::string::npos);
  end(app);
}

// The runtime's own link with a target, clicked, beside an outside frame that asks for a window
// (and a mail address) every 100 ms; keys in the runtime's page, whose handler asks twice. The
// link opens each time, the frame never, one key opens at most one tab, and the frame's flood is
// a line or two in the log.
constexpr const char* flooding_frame = R"(<!doctype html><script>
setInterval(() => {
  window.open("https://example.org/flood-window");
  window.open("mailto:flood@example.org");
}, 100);
</script>)";

std::string theft_page(const std::string& outside) {
  return R"(<!doctype html><title>click theft</title><body style="margin:0">
<a id="link" href="https://example.com/own-link" target="_blank"
   style="position:fixed;left:0;top:0;width:100%;height:300px;display:block">link</a>
<iframe src=")" +
         outside +
         R"(/flood" style="position:fixed;left:0;top:320px;width:300px;height:200px"></iframe>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
let keys = 0;
document.addEventListener("keydown", (e) => {
  if (!e.isTrusted) return;
  keys++;
  window.open("https://example.com/own-key-" + keys + "-first");
  setTimeout(() => window.open("https://example.com/own-key-" + keys + "-second"), 50);
});
setTimeout(() => report({ step: "ready" }), 1500);
</script>)";
}

TEST_F(WindowRoads, APressOpensOnlyForItsOwnDocumentOnce) {
  LoopbackServer outside("127.0.0.2",
                         [](const std::string&) { return std::string(flooding_frame); });
  write_file(scratch.path() / "page.html", theft_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();

  for (int i = 1; i <= 4; ++i) {
    click(window, 300, 150);
    ASSERT_TRUE(
        wait_until([&] { return count(opened(), "own-link") == static_cast<std::size_t>(i); },
                   test::hang_bound))
        << i << opened() << app.process().stderr_text();
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 1; i <= 3; ++i) {
    key("c");
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_TRUE(wait_until([&] { return count(opened(), "own-key-3-") == 1; }, test::hang_bound))
      << opened();
  std::this_thread::sleep_for(1500ms);

  const auto links = opened();
  EXPECT_EQ(count(links, "own-link"), 4u) << links;
  for (const char* pressed : {"own-key-1-", "own-key-2-", "own-key-3-"}) {
    EXPECT_EQ(count(links, pressed), 1u) << pressed << links;
  }
  EXPECT_EQ(count(links, "flood"), 0u) << links;
  EXPECT_EQ(count(links, "open -- "), 7u) << links;
  // Some 150 refusals from the frame: one line, and one more only after a minute.
  const auto log = read_file(app.log_path());
  EXPECT_GE(count(log, "refused a new window from " + outside.origin()), 1u) << log;
  EXPECT_LE(count(log, "new windows from " + outside.origin()) +
                count(log, "new window from " + outside.origin()),
            2u)
      << log;
  end(app);
}

}  // namespace
}  // namespace orrery::test
