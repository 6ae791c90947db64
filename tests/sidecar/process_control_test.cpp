/*
 * Exercises the process helpers against real child processes: liveness by pid, terminating,
 * waiting for exit with a timeout, escalating from SIGTERM to SIGKILL, clearing crash bookkeeping
 * and looking up a parent. Coroutine helpers run through framework::tasks().block_on, and the
 * timing tests measure wall time around that call. Children come from platform::spawn_piped or
 * test::Process and are reaped or waited on, so their exit statuses can be compared. Cases that
 * act as another user skip unless the test runs as root.
 */
#include "sidecar/process_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ProcessControl, PidZeroIsNotAliveAndCannotBeKilled) {
  EXPECT_FALSE(pid_is_alive(0));
  // If this reached kill(2) with pid 0, it would signal this test's own process group, so
  // surviving the call shows that pid 0 is filtered out.
  terminate_pid(0);
  EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(ProcessControl, AZombieIsNotAlive) {
  auto child = platform::spawn_piped("/bin/true", {"/bin/true"}, {});
  // Nothing reads the child's pipes, so they are closed. The child stays unreaped until wait_child
  // below, which is the state pid_is_alive is checked against.
  ASSERT_TRUE(child);
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  // Ended but not yet reaped.
  EXPECT_TRUE(test::wait_until([&] { return !pid_is_alive(child->pid); }, 5s));
  EXPECT_EQ(platform::wait_child(child->pid).code, 0);
}

TEST(ProcessControl, WaitForAGoneProcessReturnsAtOnce) {
  test::Process gone("/bin/true", {}, {});
  ASSERT_TRUE(gone.wait(5s).has_value());
  // The first use starts the task runtime's threads; keep that out of the measured wait.
  EXPECT_TRUE(framework::tasks().block_on(wait_for_pid_exit(0, 5s)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      framework::tasks().block_on(wait_for_pid_exit(static_cast<std::uint32_t>(gone.pid()), 5s)));
  // Loose, for loaded machines: far below the 5 s limit a waiting loop would run into.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ProcessControl, WaitGivesUpAfterTheTimeout) {
  test::Process sleeper("/bin/sleep", {"30"}, {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(framework::tasks().block_on(
      wait_for_pid_exit(static_cast<std::uint32_t>(sleeper.pid()), 200ms)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the wait really lasts the timeout, and the upper bound shows that
  // it returns soon after instead of waiting out sleep's 30 s.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
}

// The process is asked to end first and killed only when it stays past the grace.
TEST(ProcessControl, SigtermWithGraceAsksFirstAndKillsOnlyAfterTheGrace) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool waits_out_the_grace;
  };
  // Expected statuses use the shell convention of 128 plus the signal number. "trap '' TERM" makes
  // the ignored disposition survive exec, so only SIGKILL ends the second case.
  const std::vector<Case> cases{
      {"ends on SIGTERM", {"-c", "exec sleep 30"}, 128 + SIGTERM, false},
      {"ignores SIGTERM", {"-c", "trap '' TERM; exec sleep 30"}, 128 + SIGKILL, true},
  };
  constexpr auto grace = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    test::Process process("/bin/sh", c.args, {});
    const auto pid = static_cast<std::uint32_t>(process.pid());
    // The shell has become sleep, with its signal dispositions.
    ASSERT_TRUE(test::wait_until([&] {
      const auto identity = platform::process_identity(pid);
      return identity && identity->cmdline == "sleep 30";
    }));
    const auto start = std::chrono::steady_clock::now();
    framework::tasks().block_on(sigterm_with_grace(pid, grace));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(process.wait(5s), c.status);
    EXPECT_EQ(log.contains("did not exit, force-killing"), c.waits_out_the_grace);
    if (c.waits_out_the_grace) {
      EXPECT_GE(took, grace - 100ms);
    } else {
      EXPECT_LT(took, grace);
    }
  }
}

// A stop that did not stop says so: the process of another user, whose signals the system
// refuses, is still there after both tries.
TEST(ProcessControl, AStopThatLeavesTheProcessRunningIsAnError) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  test::Process target("/bin/sleep", {"60"}, {});
  const auto pid = std::to_string(target.pid());
  // stop-probe is a binary built with the tests. It takes the target pid and prints either
  // "stopped" or the error the stop reported.
  const auto probe_path = (test::binary_dir() / "tests" / "stop-probe").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    bool still_running;
  };
  // setpriv drops to uid and gid 65534 with no supplementary groups before running the probe, so
  // the kernel refuses its signals to the root-owned sleep with EPERM.
  const std::vector<Case> cases{
      {"another user",
       {"--reuid=65534", "--regid=65534", "--clear-groups", probe_path, pid, "300"},
       "could not stop pid " + pid + ": Operation not permitted\n",
       true},
      {"the owner", {probe_path, pid, "300"}, "stopped\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process probe("/usr/bin/setpriv", c.args, {});
    ASSERT_TRUE(probe.wait(30s).has_value()) << probe.stderr_text();
    EXPECT_EQ(probe.stdout_text(), c.answer) << probe.stderr_text();
    EXPECT_EQ(target.running(), c.still_running);
  }
}

TEST(ProcessControl, ResetCrashStrikes) {
  auto state = std::make_shared<Guarded<SidecarState>>();
  state->with([](SidecarState& s) {
    s.crash_strikes = 3;
    s.crash_window_start = std::chrono::steady_clock::now();
    s.last_crash_at = std::chrono::steady_clock::now();
    s.port = 5;
  });
  // Only the strike count and both crash timestamps are cleared, and the port check shows that
  // unrelated fields survive.
  reset_crash_strikes(state);
  const auto s = state->copy();
  EXPECT_EQ(s.crash_strikes, 0u);
  EXPECT_FALSE(s.crash_window_start.has_value());
  EXPECT_FALSE(s.last_crash_at.has_value());
  EXPECT_EQ(s.port, 5);
}

TEST(ProcessControl, ParentOfAChild) {
  test::Process sleeper("/bin/sleep", {"30"}, {});
  EXPECT_EQ(platform::parent_pid(static_cast<std::uint32_t>(sleeper.pid())),
            static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace orrery::sidecar
