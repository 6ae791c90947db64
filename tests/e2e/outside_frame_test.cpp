// An outside frame in the runtime's page asks for windows: on a real click inside it, from its
// blur handler when a click in the runtime's page takes its focus, and with no click at all. The
// shell lives through each, and a web address opens only on a click, one per click.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "framework/page_boundary/user_gestures.hpp"
#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The framed page: one button over the whole frame; it asks for a window at once, on its click
// and when it loses the focus.
constexpr const char* outside_frame_page = R"(<!doctype html><body style="margin:0">
<button id="b" style="width:100%;height:100vh">frame</button>
<script>
window.open("https://example.org/frame-load");
document.getElementById("b").addEventListener("click", () => {
  // First from a window of another realm, an empty frame of its own, then its own.
  const child = document.createElement("iframe");
  document.body.appendChild(child);
  child.contentWindow.open("https://example.org/realm-window");
  window.open("https://example.org/frame-click", "_blank", "width=300,height=200");
  window.open("https://example.org/frame-second");
});
window.addEventListener("blur", () => { window.open("https://example.org/frame-blur"); });
parent.postMessage("frame-ready", "*");
</script>)";

std::string runtime_page(const std::string& outside) {
  return R"(<!doctype html><title>outside frame</title><body style="margin:0">
<iframe id="f" src=")" +
         outside +
         R"(/frame" style="position:fixed;left:0;top:0;width:100%;height:50%;border:0"></iframe>
<div id="page" style="position:fixed;left:0;top:50%;width:100%;height:50%">page</div>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
let clicks = 0;
document.getElementById("page").addEventListener("click", () => report({ step: "page-click", n: ++clicks }));
window.addEventListener("message", (e) => { if (e.data === "frame-ready") report({ step: "ready" }); });
</script>)";
}

class OutsideFrame : public RuntimePageFixture {};

TEST_F(OutsideFrame, AWindowAskedForByAnOutsideFrameLeavesTheShellRunning) {
  LoopbackServer outside("127.0.0.2",
                         [](const std::string&) { return std::string(outside_frame_page); });
  write_file(scratch.path() / "page.html", runtime_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();
  std::this_thread::sleep_for(500ms);

  // A real click inside the frame: its window.open reaches the shell as a request for a window.
  click(window, 300, 150);
  ASSERT_TRUE(
      wait_until([&] { return opened().find("open -- ") != std::string::npos; }, test::hang_bound))
      << opened() << app.process().stderr_text();
  ASSERT_TRUE(app.process().running()) << app.process().stderr_text();

  // The frame holds the focus now; a click in the runtime's page takes it, and the frame's blur
  // handler asks for a window during that click. The page goes on working.
  click(window, 300, 600);
  ASSERT_TRUE(wait_until([&] { return report_of("page-click").has_value(); }, test::hang_bound))
      << app.process().stderr_text();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(app.process().running()) << app.process().stderr_text();

  const auto links = opened();
  EXPECT_EQ(links.find("frame-load"), std::string::npos) << links;
  // One press, one window: the first that asked.
  EXPECT_EQ(count(links, "realm-window"), 1u) << links;
  EXPECT_EQ(links.find("frame-click"), std::string::npos) << links;
  EXPECT_EQ(links.find("frame-second"), std::string::npos) << links;
  // The blur rode on the second click: one press, at most one window.
  EXPECT_LE(count(links, "frame-blur"), 1u) << links;
  EXPECT_EQ(app.process().stderr_text().find("_M_is_engaged"), std::string::npos);

  end(app);
}

// A frame that sends the top frame away when it loses the focus, above a plain area and a plain
// link of the runtime's page to an outside address. Each top-level navigation is stopped; a
// click on the link opens the link, and the frame's navigation, riding on a click in the runtime's
// page, opens nothing.
constexpr const char* blur_frame_page = R"(<!doctype html><body style="margin:0">
<button style="width:100%;height:100vh">frame</button>
<script>
window.addEventListener("blur", () => { top.location = "https://example.org/stolen-top"; });
parent.postMessage("frame-ready", "*");
</script>)";

std::string link_page(const std::string& outside) {
  return R"(<!doctype html><title>outside frame</title><body style="margin:0">
<iframe src=")" +
         outside +
         R"(/frame" style="position:fixed;left:0;top:0;width:100%;height:200px;border:0"></iframe>
<div style="position:fixed;left:0;top:220px;width:100%;height:160px">plain</div>
<a href="https://example.com/own-top-link"
   style="position:fixed;left:0;top:400px;width:100%;height:160px;display:block">link</a>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
window.addEventListener("message", (e) => { if (e.data === "frame-ready") report({ step: "ready" }); });
</script>)";
}

TEST_F(OutsideFrame, ATopNavigationRidingOnAnotherDocumentsPressOpensNothing) {
  LoopbackServer outside("127.0.0.2",
                         [](const std::string&) { return std::string(blur_frame_page); });
  write_file(scratch.path() / "page.html", link_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, test::hang_bound))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();
  std::this_thread::sleep_for(500ms);
  // The frame takes the focus; its own press expires unused.
  const auto focus_frame = [&] {
    click(window, 300, 100);
    std::this_thread::sleep_for(framework::UserGestures::lifetime + 1s);
  };

  // A click on the plain area: only the frame's navigation asks, on the page's press.
  focus_frame();
  click(window, 300, 300);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(app.log_path()).find("did not open https://example.org in the browser") !=
               std::string::npos;
      },
      test::hang_bound))
      << read_file(app.log_path());
  // A click on the link: the link opens, whichever navigation the engine asks about first.
  click(window, 300, 480);
  ASSERT_TRUE(wait_until([&] { return count(opened(), "own-top-link") == 1; }, test::hang_bound))
      << opened() << read_file(app.log_path());
  focus_frame();
  click(window, 300, 480);
  ASSERT_TRUE(wait_until([&] { return count(opened(), "own-top-link") == 2; }, test::hang_bound))
      << opened() << read_file(app.log_path());

  std::this_thread::sleep_for(1s);
  const auto links = opened();
  EXPECT_EQ(count(links, "stolen-top"), 0u) << links;
  EXPECT_EQ(count(links, "open -- "), 2u) << links;
  ASSERT_TRUE(app.process().running()) << app.process().stderr_text();
  end(app);
}

}  // namespace
}  // namespace orrery::test
