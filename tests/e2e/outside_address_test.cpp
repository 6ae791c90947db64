// One real click on a link or control of the runtime's page that takes the window to an outside
// address opens that address once in the system opener: through a redirect of the runtime's (as a
// sign-in start is sent on), and by the page's own links and forms, also from a page that sends
// no referrer. An outside frame's navigation riding on the page's press opens nothing.

#include <gtest/gtest.h>

#include <string>

#include "framework/page_boundary/user_gestures.hpp"
#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

// Takes the focus; on losing it, as a click in the page above takes it away, sends the top frame
// to an outside address, with no referrer that would name it.
constexpr const char* blur_frame = R"(<!doctype html><meta name="referrer" content="no-referrer">
<body style="margin:0"><button style="width:100%;height:100vh">frame</button>
<script>
window.addEventListener("blur", () => { top.location = "https://example.org/stolen-top"; });
parent.postMessage("frame-ready", "*");
</script>)";

// Each road a band 80 px high, in this order from the top.
std::string page(bool referrer, const std::string& outside) {
  const std::string band = "position:fixed;left:0;width:100%;height:80px;display:block;";
  const auto at = [&](int i) { return band + "top:" + std::to_string(i * 100) + "px"; };
  return std::string("<!doctype html><title>outside address</title>") +
         (referrer ? "" : R"(<meta name="referrer" content="no-referrer">)") +
         R"(<body style="margin:0">
<a href="/test-redirect?to=https%3A%2F%2Fexample.org%2Fsign-in%3Fstate%3D1" style=")" +
         at(0) + R"(">redirected</a>
<a href="https://example.org/top-link" target="_top" style=")" +
         at(1) + R"(">top link</a>
<button id="script" style=")" +
         at(2) + R"(">script</button>
<form action="https://example.org/form" method="get"><input type="hidden" name="q" value="1">
<button type="submit" style=")" +
         at(3) + R"(">form</button></form>
<div style=")" +
         at(4) + R"(">plain</div>
<iframe src=")" +
         outside + R"(/frame" style=")" + at(5) + R"(;border:0"></iframe>
<script>
document.getElementById("script").addEventListener("click", () => {
  location.href = "https://example.org/script-nav";
});
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
window.addEventListener("message", (e) => { if (e.data === "frame-ready") report({ step: "ready" }); });
</script>)";
}

class OutsideAddress : public RuntimePageFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(OutsideAddress, OneClickOpensTheAddressItLeadsToOnceAndAFrameRidingOnItNothing) {
  LoopbackServer outside("127.0.0.2", [](const std::string&) { return std::string(blur_frame); });
  write_file(scratch.path() / "page.html", page(GetParam(), outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();
  std::this_thread::sleep_for(500ms);

  // A script's navigation of a page that sends no referrer names no document: no script of the
  // shell's hears which document set the address, so it opens nothing.
  struct Road {
    const char* name;
    int y;
    const char* opens;
    bool needs_referrer;
  };
  const Road roads[] = {
      {"a link the runtime redirects", 40, "https://example.org/sign-in?state=1", false},
      {"a link with target _top", 140, "https://example.org/top-link", false},
      {"location.href", 240, "https://example.org/script-nav", true},
      {"a form without a target", 340, "https://example.org/form?q=1", false}};
  const auto refused = [&] {
    return count(read_file(app.log_path()), "did not open https://example.org in the browser");
  };
  std::size_t opened_so_far = 0;
  std::size_t refused_so_far = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    click(window, 300, road.y);
    if (road.needs_referrer && !GetParam()) {
      ASSERT_TRUE(wait_until([&] { return refused() == refused_so_far + 1; }, test::hang_bound))
          << read_file(app.log_path());
      ++refused_so_far;
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(count(opened(), "open -- "), opened_so_far) << opened();
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return count(opened(), "open -- ") == opened_so_far + 1; },
                           test::hang_bound))
        << opened() << read_file(app.log_path());
    ++opened_so_far;
    EXPECT_EQ(count(opened(), std::string("open -- ") + road.opens + "\n"), 1u) << opened();
  }
  EXPECT_EQ(refused(), refused_so_far) << read_file(app.log_path());
  EXPECT_NE(
      read_file(scratch.path() / "record").find("redirect https://example.org/sign-in?state=1"),
      std::string::npos);

  // The outside frame takes the focus, its own press left to expire; a click on the plain band
  // then sends it to the top frame's address on the page's press.
  click(window, 300, 540);
  std::this_thread::sleep_for(framework::UserGestures::lifetime + 1s);
  click(window, 300, 440);
  ASSERT_TRUE(wait_until([&] { return refused() == refused_so_far + 1; }, test::hang_bound))
      << read_file(app.log_path());
  std::this_thread::sleep_for(1s);
  const auto links = opened();
  EXPECT_EQ(count(links, "stolen-top"), 0u) << links;
  EXPECT_EQ(count(links, "open -- "), opened_so_far) << links;
  end(app);
}

INSTANTIATE_TEST_SUITE_P(Referrer, OutsideAddress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& sent) {
                           return sent.param ? "ReferrerSent" : "NoReferrer";
                         });

}  // namespace
}  // namespace orrery::test
