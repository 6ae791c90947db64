// The quota loop's first pass in the whole application under Xvfb, with a real Secret Service on
// a private bus: a token that an earlier run stored in the keyring drives it, and the figures it
// brings reach the main page through "quota://updated".

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/sign_in_host.hpp"
#include "quota/fake_platform.hpp"
#include "support/app_host.hpp"
#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

constexpr const char* token = "gho_e2eTokenOfAnEarlierRun7";

void end_host(test::AppHost& host) {
  const auto program = host.host_below_wrapper();
  ASSERT_TRUE(program);
  ::kill(*program, SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.process->stderr_text();
}

TEST(QuotaFirstPass, ATokenOfAnEarlierRunBringsTheFiguresToTheMainPage) {
  auth::test_support::FakeGithub github;
  test::AppHost earlier("sign in " + github.base());
  test::start_sign_in(earlier, github, token);
  ASSERT_TRUE(test::wait_until([&] { return !earlier.report().empty(); }, 120s))
      << earlier.log() << earlier.process->stderr_text();
  ASSERT_EQ(earlier.report(), "signed in as octocat\n") << earlier.log();
  end_host(earlier);

  // The next run, in the same home: its quota loop starts at once and finds the stored token. The
  // platform holds its answer until the page shows that it has no figures yet, so only the event
  // can bring them.
  quota::test::FakePlatform platform;
  platform.answer({{200, quota::test::quota_body("pro", "2026-12-15T09:30:00.000Z")}});
  platform.hold();
  test::AppHost later("embedded main " + github.base());
  later.start({{"HOME", earlier.home.path().string()},
               {"PATH", test::path_with_silent_openers(later.scratch)},
               {"ORRERY_QUOTA_BASE", platform.base()}},
              test::keyring_session);
  std::string main_window;
  ASSERT_TRUE(
      test::wait_until([&] { return !(main_window = test::window_id("Zezud Loom")).empty(); }, 90s))
      << later.log();
  const std::string before = test::wait_for_page_text(main_window, "No usage figures yet.", 90s);
  EXPECT_NE(before.find("No usage figures yet."), std::string::npos) << before << later.log();
  ASSERT_TRUE(test::wait_until([&] { return !platform.seen().empty(); }, 60s)) << later.log();
  platform.release();

  const std::string after = test::wait_for_page_text(main_window, "3 of 10 skills", 60s);
  EXPECT_NE(after.find("3 of 10 skills"), std::string::npos) << after << later.log();
  // The loop's fetch, beside the page's own report of its count.
  const auto seen = platform.seen();
  const auto fetch = std::find_if(seen.begin(), seen.end(),
                                  [](const auto& request) { return request.method == "GET"; });
  ASSERT_NE(fetch, seen.end());
  EXPECT_EQ(fetch->path, "/api/v1/billing/quota");
  EXPECT_EQ(fetch->authorization, std::string("Bearer ") + token);
  end_host(later);
}

}  // namespace
}  // namespace orrery
