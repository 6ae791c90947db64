// The preferences window's native side in the whole application under Xvfb: a second request
// brings the open window back instead of building another, and tells the pages of a tab it names
// (an empty one included), never of an absent tab nor for a window just built.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(PreferencesWindow, TheOpenWindowIsReusedAndOnlyANamedTabIsAnnounced) {
  test::AppHost host("preferences window");
  host.start();
  ASSERT_TRUE(test::wait_until([&] { return host.reported("done"); }, 120s))
      << host.report() << host.log() << host.process->stderr_text();
  EXPECT_EQ(host.report(),
            "new window: ok\n"
            "new window shows preferences.html?tab=updates\n"
            "event \"\"\n"
            "open \"\": ok\n"
            "open null: ok\n"
            "event \"updates\"\n"
            "open \"updates\": ok\n"
            "same window: yes\n"
            "minimised: no\n"
            "done\n");
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.log();
}

}  // namespace
}  // namespace orrery
