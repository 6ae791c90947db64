/*
 * Feeds WebProcessEnds::note a series of end times and checks, after each one, whether the page is
 * reported as given up. The cases pin the rule: a third end within a minute gives up the page, and
 * an end more than a minute old, as at 61 seconds after 0, no longer counts.
 */
#include "framework/web_process_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

// Seconds after a start at which the web process ends, and whether the page is given up at each.
struct Case {
  const char* name;
  std::vector<int> ends;
  std::vector<bool> given_up;
};

TEST(WebProcessEnds, ThePageIsGivenUpOnlyAtTheThirdEndWithinAMinute) {
  const std::vector<Case> cases{
      {"one end", {0}, {false}},
      {"three ends in quick succession", {0, 1, 2}, {false, false, true}},
      {"ends a minute apart never add up", {0, 60, 120, 180}, {false, false, false, false}},
      {"the first end drops out as the minute passes",
       {0, 30, 61, 70},
       {false, false, false, true}},
      {"just inside the minute", {0, 30, 59}, {false, false, true}},
      {"a page that keeps failing stays given up", {0, 1, 2, 3}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessEnds ends;
    // Starting 1000 seconds past the clock's epoch keeps every time point, and a minute before it,
    // after the epoch.
    const auto start = WebProcessEnds::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_EQ(ends.note(start + std::chrono::seconds(c.ends[i])), c.given_up[i]) << i;
    }
  }
}

}  // namespace
}  // namespace orrery::framework
