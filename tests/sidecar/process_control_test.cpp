#include "sidecar/process_control.hpp"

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
  terminate_pid(0);
  EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(ProcessControl, AZombieIsNotAlive) {
  auto child = platform::spawn_piped("/bin/true", {"/bin/true"}, {});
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
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
}

TEST(ProcessControl, SigtermWithGraceEndsAProcess) {
  test::LogCapture log;
  test::Process sleeper("/bin/sleep", {"30"}, {});
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  framework::tasks().block_on(sigterm_with_grace(pid, 1s));
  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_FALSE(log.contains("did not exit"));
}

TEST(ProcessControl, ResetCrashStrikes) {
  auto state = std::make_shared<Guarded<SidecarState>>();
  state->with([](SidecarState& s) {
    s.crash_strikes = 3;
    s.crash_window_start = std::chrono::steady_clock::now();
    s.last_crash_at = std::chrono::steady_clock::now();
    s.port = 5;
  });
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
