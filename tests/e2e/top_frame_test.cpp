// The runtime's page, with no click, and an outside frame in it, on a real click, send the main
// window's top frame to addresses that are no page of the window's: blank and srcdoc pages,
// unknown schemes, deep links, source views. The window shows the runtime's page after each, one
// log line tells of each, and Reload and Force Reload load the runtime's page again.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The outside frame: one button over the whole frame that sends the top frame to `to`.
constexpr const char* frame_page = R"(<!doctype html><body style="margin:0">
<button id="b" style="width:100%;height:100vh">frame</button>
<script>
const to = new URLSearchParams(location.search).get("to");
document.getElementById("b").addEventListener("click", () => {
  parent.postMessage("clicked", "*");
  top.location = to;
});
parent.postMessage("frame-ready", "*");
</script>)";

// The runtime's page tries each address itself, then through the outside frame, reporting what
// the window shows after each. A load of the page again goes on with the next address.
std::string runtime_page(const std::string& outside) {
  return R"(<!doctype html><title>top frame</title><body style="margin:0">
<div id="text">the runtime's page</div>
<script>
const OUTSIDE = ")" +
         outside + R"(";
const addresses = ["about:srcdoc", "about:blank", "about:srcdoc#x", "about:version", "zzz:foo",
                   "orrery://open?x=1", "view-source:" + OUTSIDE + "/", "view-source:" + location.href];
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shown = () => ({ href: location.href, text: document.body.innerText.trim() });
const state = JSON.parse(sessionStorage.getItem("state") || '{"loads": 0, "next": 0}');
state.loads++;
const save = () => sessionStorage.setItem("state", JSON.stringify(state));
save();
const message = (what) => new Promise((r) => {
  const heard = (e) => { if (e.data === what) { window.removeEventListener("message", heard); r(); } };
  window.addEventListener("message", heard);
});
(async () => {
  await report({ step: "ready", loads: state.loads, after: state.next - 1, ...shown() });
  while (state.next < 2 * addresses.length) {
    const i = state.next++;
    save();
    const to = addresses[i % addresses.length];
    if (i < addresses.length) {
      top.location = to;
    } else {
      const frame = document.createElement("iframe");
      frame.style = "position:fixed;left:0;top:0;width:100%;height:100%;border:0";
      frame.src = OUTSIDE + "/frame?to=" + encodeURIComponent(to);
      const ready = message("frame-ready");
      document.body.appendChild(frame);
      await ready;
      const clicked = message("clicked");
      await report({ step: "armed", i });
      await clicked;
      await sleep(300);
      frame.remove();
    }
    await sleep(1500);
    await report({ step: "kept", i, to, loads: state.loads, ...shown() });
  }
  await report({ step: "done", loads: state.loads });
})();
</script>)";
}

class TopFrame : public RuntimePageFixture {
 protected:
  std::vector<json> of_step(const std::string& step) const {
    std::vector<json> found;
    for (const auto& report : reports()) {
      if (report.is_object() && report.value("step", "") == step) {
        found.push_back(report);
      }
    }
    return found;
  }
  // The report of `step` with `key` equal to `value`.
  std::optional<json> find(const std::string& step, const std::string& key, int value) const {
    for (const auto& report : of_step(step)) {
      if (report.value(key, -2) == value) {
        return report;
      }
    }
    return std::nullopt;
  }
  static void press(const std::string& window, const std::string& keys) {
    capture("xdotool windowfocus " + window + " 2>/dev/null; sleep 0.5; xdotool key " + keys +
            " 2>/dev/null");
  }
};

TEST_F(TopFrame, NoPageSendsTheMainWindowToABlankOrErrorPageAndReloadBringsBackTheRuntimesPage) {
  LoopbackServer outside("127.0.0.2", [](const std::string&) { return std::string(frame_page); });
  write_file(scratch.path() / "page.html", runtime_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  const auto home = (*report_of("ready"))["href"].get<std::string>();
  ASSERT_TRUE(home.starts_with("http://127.0.0.1:")) << home;

  constexpr int count_of_addresses = 8;
  for (int i = 0; i < 2 * count_of_addresses; ++i) {
    SCOPED_TRACE(i);
    if (i >= count_of_addresses) {
      ASSERT_TRUE(wait_until([&] { return find("armed", "i", i).has_value(); }, 60s))
          << read_file(scratch.path() / "record");
      ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
      click(main_window(), 400, 300);
    }
    // The window shows the runtime's page after the attempt: the page itself tells so, or, where
    // the engine showed the address before the guard could tell its frame, the page loaded again.
    ASSERT_TRUE(wait_until(
        [&] { return find("kept", "i", i).has_value() || find("ready", "after", i).has_value(); },
        60s))
        << read_file(scratch.path() / "record") << read_file(app.log_path());
    const auto seen = find("kept", "i", i) ? *find("kept", "i", i) : *find("ready", "after", i);
    EXPECT_EQ(seen["href"], home) << seen.dump();
    EXPECT_EQ(seen["text"], "the runtime's page") << seen.dump();
    // Only the srcdoc page, first in the list, which frames show too, was ever shown in its
    // place; every other address was refused before it replaced the page.
    if (i % count_of_addresses != 0) {
      EXPECT_TRUE(find("kept", "i", i)) << seen.dump();
    }
  }
  ASSERT_TRUE(wait_until([&] { return report_of("done").has_value(); }, test::hang_bound));
  EXPECT_LE(of_step("ready").size(), 3u);
  // One line for each kind of address, however often it was tried within the minute.
  const auto log = read_file(app.log_path());
  const std::vector<std::string> kinds = {
      "for about:", "for zzz:", "for orrery:", "for view-source:"};
  EXPECT_EQ(count(log, "kept the window main from leaving its pages for"), kinds.size()) << log;
  for (const auto& kind : kinds) {
    EXPECT_EQ(count(log, kind), 1u) << kind << "\n" << log;
  }
  EXPECT_EQ(opened(), "");

  // Reload and Force Reload load the runtime's page again.
  const auto loads = (*report_of("done"))["loads"].get<int>();
  for (const char* keys : {"ctrl+r", "ctrl+shift+r"}) {
    SCOPED_TRACE(keys);
    const auto before = of_step("ready").size();
    press(main_window(), keys);
    ASSERT_TRUE(wait_until([&] { return of_step("ready").size() > before; }, 60s))
        << read_file(scratch.path() / "record");
    const auto again = of_step("ready").back();
    EXPECT_EQ(again["href"], home) << again.dump();
    EXPECT_EQ(again["text"], "the runtime's page") << again.dump();
    EXPECT_GT(again["loads"].get<int>(), loads);
  }
  end(app);
}

// The runtime's page sends the top frame to a srcdoc document once; the window goes back. Then an
// outside frame, with no press, walks the history forward again and again.
constexpr const char* forward_frame = R"(<!doctype html><script>
let n = 0;
const walk = setInterval(() => {
  history.forward();
  if (++n === 12) { clearInterval(walk); setTimeout(() => parent.postMessage("walked", "*"), 1500); }
}, 250);
</script>)";

std::string forward_page(const std::string& outside) {
  return R"(<!doctype html><title>forward</title><body style="margin:0">
<div id="text">the runtime's page</div>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const shown = () => ({ href: location.href, text: document.body.innerText.trim() });
const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
sessionStorage.setItem("loads", String(loads));
const frame = () => {
  const f = document.createElement("iframe");
  f.src = ")" +
         outside + R"(/forward";
  window.addEventListener("message", (e) => {
    if (e.data === "walked") report({ step: "walked", loads, ...shown() });
  });
  document.body.appendChild(f);
};
if (sessionStorage.getItem("went")) {
  report({ step: "ready", loads, ...shown() }).then(frame);
} else {
  // Back from the engine's cache, the page goes on where it was.
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) report({ step: "ready", loads, ...shown() }).then(frame);
  });
  sessionStorage.setItem("went", "1");
  report({ step: "first", loads, ...shown() }).then(() => { top.location = "about:srcdoc"; });
}
</script>)";
}

TEST_F(TopFrame, AFrameCannotWalkTheWindowForwardToTheSrcdocPageItWasSentBackFrom) {
  LoopbackServer outside("127.0.0.2",
                         [](const std::string&) { return std::string(forward_frame); });
  write_file(scratch.path() / "page.html", forward_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("first").has_value(); }, test::hang_bound))
      << app.process().stderr_text();
  const auto home = (*report_of("first"))["href"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return report_of("walked").has_value(); }, test::hang_bound))
      << read_file(scratch.path() / "record") << read_file(app.log_path());
  const auto walked = *report_of("walked");
  EXPECT_EQ(walked["href"], home) << walked.dump();
  EXPECT_EQ(walked["text"], "the runtime's page") << walked.dump();
  // Shown again once at most (when the engine had not kept it), never once per step.
  EXPECT_LE(walked["loads"].get<int>(), 2) << walked.dump();
  EXPECT_EQ(of_step("ready").size(), 1u) << read_file(scratch.path() / "record");
  const auto log = read_file(app.log_path());
  EXPECT_EQ(count(log, "kept the window main from leaving its pages for about:"), 1u) << log;
  end(app);
}

}  // namespace
}  // namespace orrery::test
