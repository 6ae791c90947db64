/*
 * Checks every default wait and timeout of the quota sync, its loop, the forced sync and four auth
 * requests against fixed figures, one table row each. The loop's and the forced sync's nested
 * SyncTiming are checked apart from the standalone SyncTiming, so a default changed in only one
 * place still fails. A failing row prints its description, and any change to a default must update
 * the expected figure here.
 */
#include "quota/sync_loop.hpp"

#include <gtest/gtest.h>

#include "auth/device_flow.hpp"
#include "auth/github_client.hpp"
#include "auth/grant_revoke.hpp"
#include "auth/repo_info.hpp"
#include "quota/commands.hpp"

namespace orrery::quota {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every wait and time-out of the account and quota as the defaults give it, against the figures
// the behaviour is built on.
TEST(TimingDefaults, MatchTheirFigures) {
  // Default-constructed, so each holds exactly what its declaration gives.
  const SyncTiming sync;
  const LoopTiming loop;
  const ForceSyncOptions force;
  struct Case {
    const char* what;
    milliseconds actual;
    milliseconds expected;
  };
  const Case cases[] = {
      {"wait before the second quota attempt", sync.retry_waits[0], seconds(1)},
      {"wait before the third quota attempt", sync.retry_waits[1], seconds(4)},
      {"one quota request", sync.request_timeout, seconds(10)},
      {"forced sync budget", force.budget, seconds(5)},
      {"forced sync's own request", force.timing.request_timeout, seconds(10)},
      {"forced sync's first retry wait", force.timing.retry_waits[0], seconds(1)},
      {"forced sync's second retry wait", force.timing.retry_waits[1], seconds(4)},
      {"first pass of the loop", loop.first_delay, seconds(5)},
      {"loop period", loop.period, seconds(3600)},
      {"loop's own request", loop.sync.request_timeout, seconds(10)},
      {"loop's first retry wait", loop.sync.retry_waits[0], seconds(1)},
      {"loop's second retry wait", loop.sync.retry_waits[1], seconds(4)},
      {"GitHub /user request", auth::github_user_timeout, seconds(10)},
      {"grant revocation", auth::revoke_timeout, seconds(5)},
      {"device-flow requests", auth::device_flow_timeout, seconds(15)},
      {"repository metadata", auth::repo_meta_timeout, seconds(5)},
  };
  // The row's description names which default differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orrery::quota
