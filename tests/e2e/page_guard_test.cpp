// Pages in the real program: script windows and links with a target go to the system opener,
// and the page API stays out of framed pages of another origin.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A button that opens a script window during its click, above a link with target="_blank".
constexpr const char* opener_page = R"(<!doctype html><title>opener test</title>
<body style="margin:0">
<button id="open" style="position:fixed;left:0;top:0;width:100%;height:50%">open</button>
<a id="link" href="https://example.org/blank-link?x=1" target="_blank"
   style="position:fixed;left:0;top:50%;width:100%;height:50%;display:block">link</a>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
document.getElementById("open").addEventListener("click", () => {
  const w = window.open("https://example.com/from-script", "_blank", "width=300,height=200");
  report({ opened: w === null ? "null" : typeof w });
});
(async () => {
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  report({ ready: !!window.__LOOM__ });
})();
</script>)";

// The top page listens, sends a keyless message under a fresh page id, frames itself from
// another origin (localhost instead of 127.0.0.1), then checks that it still hears its event.
constexpr const char* guarded_frame_page = R"(<!doctype html><title>frame test</title><script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const keyless = (page) => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomIpc;
  if (h) h.postMessage(JSON.stringify({ cmd: "event.listen", args: { event: "probe", handler: 7 }, id: 7, page }));
  return !!h;
};
(async () => {
  if (window.top !== window) {
    const seen = { frame: true, api: typeof window.__LOOM__, ipc: typeof window.__LOOM_IPC__ };
    seen.channel = keyless("frame-page");
    await report(seen);
    parent.postMessage("frame-done", "*");
    return;
  }
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await sleep(25);
  const heard = [];
  await window.__LOOM__.event.listen("probe", (e) => heard.push(e.payload));
  keyless("fresh-page");
  const framed = new Promise((r) => window.addEventListener("message", (e) => e.data === "frame-done" && r(true)));
  const frame = document.createElement("iframe");
  frame.src = "http://localhost:" + location.port + "/";
  document.body.appendChild(frame);
  const done = await Promise.race([framed, sleep(15000).then(() => false)]);
  await sleep(300);
  await window.__LOOM__.event.emit("probe", { n: 1 });
  await sleep(600);
  await report({ frame: false, framed: done, heard });
})();
</script><body></body>)";

// The pages POST JSON objects to /api/test-report; has_report looks through reports() for one that
// matches.
class PageGuard : public RuntimePageFixture {
 protected:
  // The main window once its page is ready for clicks; empty when it never is.
  std::string shown_window() const {
    // Waits up to 60 s for the page's "ready" report, then for main_window() to name a window, and
    // pauses 500 ms before returning it to the caller, which clicks next.
    if (!wait_until([&] { return has_report([](const json& r) { return r.contains("ready"); }); },
                    60s) ||
        !wait_until([] { return !main_window().empty(); }, test::hang_bound)) {
      return {};
    }
    std::this_thread::sleep_for(500ms);
    return main_window();
  }
  bool has_report(const std::function<bool(const json&)>& match) const {
    for (const auto& report : reports()) {
      // Entries that are not objects are skipped, so match can use object lookups such as value()
      // on every entry it gets.
      if (report.is_object() && match(report)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(PageGuard, ScriptWindowsAndBlankLinksGoToTheSystemOpener) {
  write_file(scratch.path() / "page.html", opener_page);
  AppUnderTest app(env());
  const auto window = shown_window();
  ASSERT_FALSE(window.empty()) << app.process().stderr_text();

  // The button fills the upper half of the page and the link the lower half; y 150 aims at the
  // button and y 600 at the link.
  click(window, 300, 150);
  ASSERT_TRUE(wait_until([&] { return opened().find("from-script") != std::string::npos; },
                         test::hang_bound))
      << opened() << app.process().stderr_text();
  // window.open must return null to the page: the script gets no window, while its URL still
  // reaches the opener.
  EXPECT_TRUE(wait_until(
      [&] { return has_report([](const json& r) { return r.value("opened", "") == "null"; }); },
      test::hang_bound));

  click(window, 300, 600);
  ASSERT_TRUE(wait_until([&] { return opened().find("blank-link") != std::string::npos; },
                         test::hang_bound))
      << opened();
  // One argument per link, whole, after the end of the options.
  const auto text = opened();
  // The trailing newline shows the whole URL, "?x=1" included, reached the opener as one argument.
  EXPECT_NE(text.find("open -- https://example.com/from-script\n"), std::string::npos) << text;
  EXPECT_NE(text.find("open -- https://example.org/blank-link?x=1\n"), std::string::npos) << text;

  ASSERT_TRUE(app.process().running()) << app.process().stderr_text();
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0) << app.process().stderr_text();
  // A sanitizer report in stderr fails the test even when the exit code is 0.
  EXPECT_EQ(app.process().stderr_text().find("AddressSanitizer"), std::string::npos);
}

// No program takes the links: the log tells why nothing opened, for a script window and for a
// link with a target alike.
TEST_F(PageGuard, AnOpenerThatFailsForAClickedLinkIsLogged) {
  // Scripts named gio and xdg-open in scratch's bin each append their arguments to the opened
  // file, print an error to stderr and exit 4. opened() therefore still sees each click while the
  // program sees a failure.
  for (const char* name : {"gio", "xdg-open"}) {
    write_file(scratch.path() / "bin" / name,
               std::string("#!/bin/sh\necho \"") + name + " $*\" >> '" + opened_path().string() +
                   "'\necho 'no program for this link' >&2\nexit 4\n");
  }
  write_file(scratch.path() / "page.html", opener_page);
  AppUnderTest app(env());
  const auto window = shown_window();
  ASSERT_FALSE(window.empty()) << app.process().stderr_text();

  const auto failures = [&] {
    const auto log = read_file(app.log_path());
    std::size_t n = 0;
    const std::string line = "could not open a link: no program for this link";
    // Counts every occurrence of the line, searching again from one past each hit.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    const char* what;
    int y;
    const char* url;
  };
  const Case cases[] = {{"script window", 150, "from-script"}, {"blank link", 600, "blank-link"}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    click(window, 300, c.y);
    ASSERT_TRUE(
        wait_until([&] { return opened().find(c.url) != std::string::npos; }, test::hang_bound))
        << opened();
    // expected grows by one per case, so the log must reach exactly one failure line after the
    // first click and two after the second.
    ++expected;
    EXPECT_TRUE(wait_until([&] { return failures() == expected; }, test::hang_bound))
        << read_file(app.log_path());
  }
  end(app);
}

TEST_F(PageGuard, AFramedPageOfAnotherOriginGetsNoApiAndKeylessMessagesChangeNothing) {
  write_file(scratch.path() / "page.html", guarded_frame_page);
  AppUnderTest app(env());
  // Only the top page's final report carries frame:false; reports without a "frame" key default to
  // true here and do not match.
  ASSERT_TRUE(wait_until(
      [&] { return has_report([](const json& r) { return r.value("frame", true) == false; }); },
      60s))
      << app.process().stderr_text();
  json top;
  json frame;
  // Each assignment overwrites the last one, so the last frame report and the last other report
  // are kept.
  for (const auto& report : reports()) {
    (report.value("frame", false) ? frame : top) = report;
  }
  // framed is true only if the frame posted "frame-done" before the page's 15 s timer.
  EXPECT_EQ(top["framed"], true) << top.dump();
  // typeof gives "undefined" when neither global was put into the localhost frame.
  EXPECT_EQ(frame["api"], "undefined") << frame.dump();
  EXPECT_EQ(frame["ipc"], "undefined") << frame.dump();
  // The subscription made before the keyless messages still delivers.
  EXPECT_EQ(top["heard"], json::parse(R"([{"n": 1}])")) << top.dump();

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0) << app.process().stderr_text();
}

}  // namespace
}  // namespace orrery::test
