// A lock left behind by a runtime that has gone names an unrelated program of the user's that
// looks like a runtime, and a port that another server holds, in the whole program.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "sidecar/standin.hpp"
#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

// For each lifecycle default, a lock names a live idle look-alike and the port of a runtime-like
// server. The app must prune the lock, start its own sidecar, never reach that port, show no
// "already running" window, and leave the look-alike running.
TEST(StaleLock, NamingAnUnrelatedProgramIsNeitherOfferedNorAdoptedNorStopped) {
  for (const auto* standing : {"use-existing", "stop-and-replace", "ask"}) {
    SCOPED_TRACE(standing);
    test::TempDir home;
    const test::RuntimeLikeServer theirs;
    const auto lookalike = test::start_idle_lookalike(home.path());
    const auto pid = static_cast<std::uint32_t>(lookalike->pid());
    std::filesystem::create_directories(home.path() / ".orrery" / "runtime");
    // startedAt is written 60 seconds before the named process really started, so the lock's
    // record does not match that pid.
    test::write_file(
        home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid),
        fmt::format(R"({{"pid":{},"port":{},"startedAt":"{}","source":"npx-cli"}})", pid,
                    theirs.port(), test::started_at_text(test::start_seconds(pid) - 60)));
    test::write_file(
        home.path() / ".orrery" / "settings.json",
        fmt::format(R"({{"version":1,"loom":{{"lifecycleDefault":"{}"}}}})", standing));
    test::AppUnderTest app({{"HOME", home.path().string()}});
    const auto log = [&] { return test::read_file(app.log_path()); };
    ASSERT_TRUE(
        test::wait_until([&] { return log().find("sidecar healthy on port") != std::string::npos; },
                         test::start_bound))
        << log() << app.process().stderr_text();
    EXPECT_NE(log().find(fmt::format("pruning stale lock")), std::string::npos) << log();
    EXPECT_EQ(log().find(fmt::format("port {}", theirs.port())), std::string::npos) << log();
    EXPECT_EQ(app.window_count("Zezud Loom is already running"), 0);
    // No request reached the other server's port, so the lock was not used to probe or adopt it.
    EXPECT_TRUE(theirs.seen().empty());
    EXPECT_TRUE(lookalike->running());
    app.process().signal(SIGTERM);
    EXPECT_TRUE(app.process().wait(60s).has_value());
    // Checked again after the app ends, so its shutdown does not stop the look-alike either.
    EXPECT_TRUE(lookalike->running());
  }
}

}  // namespace
}  // namespace orrery
