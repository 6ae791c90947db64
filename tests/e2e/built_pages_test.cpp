// The program started the way the README's run command starts it: the build folder's
// orrery-desktop with nothing pointing the runtime at the pages.

#include <gtest/gtest.h>

#include <signal.h>

#include <httplib.h>

#include <regex>

#include "support/app_under_test.hpp"
#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

// The port the shell reports its runtime healthy on.
std::optional<int> healthy_port(const AppUnderTest& app) {
  std::smatch match;
  const auto log = read_file(app.log_path());
  static const std::regex healthy(R"(sidecar healthy on port (\d+))");
  if (!std::regex_search(log, match, healthy)) {
    return std::nullopt;
  }
  return std::stoi(match[1].str());
}

TEST(BuiltPages, TheMainWindowShowsTheBuiltMainPageNotTheFallback) {
  const ScopedEnv no_pages_folder("ORRERY_UI_DIST", std::nullopt);
  AppUnderTest app;
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();
  ASSERT_TRUE(wait_until([&] { return healthy_port(app).has_value(); }, test::start_bound))
      << read_file(app.log_path());

  // What the user sees: the main page's heading and account line.
  const auto window = window_id("Zezud Loom");
  const auto text = wait_for_page_text(window, "Signed out", test::start_bound);
  EXPECT_NE(text.find("Zezud Loom"), std::string::npos) << text;
  EXPECT_NE(text.find("Signed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("The interface has not been built yet"), std::string::npos) << text;

  // The page the window was pointed at is the built one, and its script is served with it.
  httplib::Client runtime("127.0.0.1", *healthy_port(app));
  const auto page = runtime.Get("/");
  ASSERT_TRUE(page);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page->body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re")))
      << page->body;
  const auto served = runtime.Get(script[1].str());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << script[1].str();

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

}  // namespace
}  // namespace orrery::test
