// The lifecycle window answered from the keyboard, again and again, in the whole application
// (the application host): the window closes while its page's reply and events are still on their
// way.

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "sidecar/standin.hpp"
#include "support/app_host.hpp"
#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

class LifecycleKeyboard : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return host.home.path() / ".orrery" / "settings.json"; }
  std::size_t pages_served() const {
    const auto text = test::read_file(foreign_record());
    std::size_t count = 0;
    for (auto at = text.find("page /"); at != std::string::npos; at = text.find("page /", at + 1)) {
      ++count;
    }
    return count;
  }
  std::filesystem::path foreign_record() const { return host.scratch.path() / "foreign"; }

  static std::string lifecycle_window() {
    const auto ids = test::capture(
        "xdotool search --onlyvisible --name '^Zezud Loom is already running$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  test::AppHost host{"lifecycle focus"};
};

TEST_F(LifecycleKeyboard, AnsweredThirtyTimesInARowWithoutACrash) {
  auto foreign = test::StandIn::start({{"HOME", host.home.path().string()},
                                       {"ORRERY_LOOM_SOURCE", "npx-cli"},
                                       {"ORRERY_STANDIN_RECORD", foreign_record().string()}});
  ASSERT_NE(foreign.port, 0);
  // "Use that instance" has the focus; three tabs reach "Don't ask again".
  const std::string use_it = "xdotool key Return";
  const std::string use_it_always =
      "xdotool key --delay 250 Tab Tab Tab space; sleep 0.5; "
      "xdotool key --delay 250 shift+Tab shift+Tab shift+Tab Return";

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool remember = round % 2 == 1;
    const auto served_before = pages_served();
    test::write_file(host.report_path(), "");
    host.start();
    auto& app = *host.process;
    // Keys only once the page has put the focus on its primary choice: one pressed before that
    // lands on the page body, and a wait of a guessed length is too short on a loaded machine.
    ASSERT_TRUE(test::wait_until([&] { return host.lifecycle_focused("Use that instance"); },
                                 test::start_bound))
        << host.report() << host.log() << app.stderr_text();
    ASSERT_TRUE(test::wait_until([] { return !lifecycle_window().empty(); }, test::hang_bound))
        << host.log();
    test::capture("xdotool windowfocus " + lifecycle_window() + " 2>/dev/null; sleep 0.3; " +
                  (remember ? use_it_always : use_it));

    // The choice is applied: the main window shows the running instance, the lifecycle window
    // is gone, and "Don't ask again" is saved.
    ASSERT_TRUE(test::wait_until([&] { return pages_served() > served_before; }, test::hang_bound))
        << host.log() << app.stderr_text();
    ASSERT_TRUE(test::wait_until([] { return lifecycle_window().empty(); }, test::hang_bound));
    // The window's own blank first page is no page it was kept from.
    EXPECT_EQ(host.log().find("from leaving its pages for about:"), std::string::npos)
        << host.log();
    if (remember) {
      ASSERT_TRUE(test::wait_until(
          [&] {
            return test::read_file(settings()).find(R"("lifecycleDefault": "use-existing")") !=
                   std::string::npos;
          },
          test::hang_bound))
          << test::read_file(settings());
    }
    // Still up a moment later: the replies and events to the closed window were dropped.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(app.running()) << app.stderr_text();
    ASSERT_EQ(app.stderr_text().find("AddressSanitizer"), std::string::npos) << app.stderr_text();
    // Ended without the orderly exit, which would also stop the adopted instance.
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait(test::hang_bound).has_value());
    if (remember) {
      const auto text = test::read_file(settings());
      test::write_file(settings(), std::regex_replace(text, std::regex("use-existing"), "ask"));
    }
  }
  EXPECT_TRUE(foreign.process->running());
}

}  // namespace
}  // namespace orrery
