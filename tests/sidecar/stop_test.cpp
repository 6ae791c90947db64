#include "sidecar/stop.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "commands.hpp"
#include "framework/headless.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/shell_marker.hpp"
#include "sidecar/standin.hpp"
#include "support/left_behind.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

class Stop : public ::testing::Test {
 protected:
  void SetUp() override { test::use_built_sidecar(); }

  std::uint32_t boot_child() {
    const auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    EXPECT_TRUE(*outcome) << outcome->error();
    return state->copy().child_pid.value_or(0);
  }
  // Runs the stop and gives its duration.
  std::chrono::steady_clock::duration stop() {
    const auto start = std::chrono::steady_clock::now();
    framework::tasks().block_on(stop_sidecar(state));
    return std::chrono::steady_clock::now() - start;
  }
  void expect_cleared() {
    const auto snapshot = state->copy();
    EXPECT_FALSE(snapshot.port.has_value());
    EXPECT_FALSE(snapshot.child_pid.has_value());
    EXPECT_FALSE(snapshot.child);
    EXPECT_EQ(SIDECAR_PID.load(), 0u);
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::TempDir scratch;
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
};

TEST_F(Stop, WithNothingRunningSendsNothingAndClears) {
  SIDECAR_PID = 77;
  const auto took = stop();
  // Below the 1 s grace: nothing was waited for.
  EXPECT_LT(took, 900ms);
  expect_cleared();
  EXPECT_FALSE(log.contains("shutdown"));
}

TEST_F(Stop, ARuntimeThatIgnoresTheRequestIsKilledAfterTheGrace) {
  const auto record = scratch.path() / "requests";
  test::ScopedEnv ignore("ORRERY_STANDIN_IGNORE_SHUTDOWN", "1");
  test::ScopedEnv rec("ORRERY_STANDIN_RECORD", record.string());
  const auto pid = boot_child();
  const auto token = state->copy().token.value_or("");
  ASSERT_FALSE(token.empty());
  const auto took = stop();
  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_GE(took, 900ms);
  // Far below the runtime's own patience, whatever the machine's load.
  EXPECT_LT(took, 10s);
  EXPECT_NE(test::read_file(record).find("\nshutdown token=" + token + "\n"), std::string::npos);
  EXPECT_TRUE(log.contains(
      fmt::format("[WARN] sidecar pid {} did not exit within grace, force-killing", pid)));
  // Still an expected end: no strike, no restart.
  EXPECT_TRUE(test::wait_until([&] {
    return log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", pid));
  }));
  EXPECT_EQ(state->copy().crash_strikes, 0u);
  expect_cleared();
}

// Killed, the runtime cannot remove its lock file; once its pid names nothing, the stop does.
TEST_F(Stop, AKilledRuntimeLeavesNoLockFile) {
  test::ScopedEnv ignore("ORRERY_STANDIN_IGNORE_SHUTDOWN", "1");
  test::ScopedEnv stubborn("ORRERY_STANDIN_IGNORE_SIGTERM", "1");
  const auto pid = boot_child();
  const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  ASSERT_TRUE(std::filesystem::exists(lock));
  stop();
  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// What the exit ends is counted as the runtime's only when it carries this shell's marker; the
// rest (the toolkit's own bus and services) is ended and named apart.
TEST_F(Stop, TheExitSweepCountsAsTheRuntimesOnlyWhatCarriesTheMarker) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto marked =
      test::left_behind({fmt::format("{}={}", shell_marker_name, own_shell_marker()), "PATH=/bin"});
  const auto foreign_marker = test::left_behind({fmt::format("{}=1:1", shell_marker_name)});
  const auto unmarked = test::left_behind({});
  for (const auto pid : {marked, foreign_marker, unmarked}) {
    ASSERT_TRUE(test::wait_until([&] { return platform::parent_pid(pid) == ::getpid(); }, 5s));
  }
  kill_sidecar_at_exit(state);
  for (const auto pid : {marked, foreign_marker, unmarked}) {
    EXPECT_FALSE(pid_is_alive(pid)) << pid;
  }
  EXPECT_TRUE(log.contains(
      fmt::format("[WARN] ended 1 process(es) the runtime left behind: sleep (pid {})\n", marked)))
      << log.text();
  const auto others = std::min(foreign_marker, unmarked);
  const auto later = std::max(foreign_marker, unmarked);
  EXPECT_TRUE(log.contains(
      fmt::format("[INFO] ended 2 other process(es) that came to the shell from another session: "
                  "sleep (pid {}), sleep (pid {})\n",
                  others, later)))
      << log.text();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Stop, ARefusedRequestIsLoggedAndTheRuntimeKilled) {
  test::ScopedEnv status("ORRERY_STANDIN_SHUTDOWN_STATUS", "500");
  const auto pid = boot_child();
  stop();
  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_TRUE(log.contains("[WARN] POST /api/shutdown returned 500"));
  EXPECT_TRUE(log.contains(fmt::format("sidecar pid {} did not exit within grace", pid)));
  expect_cleared();
}

TEST_F(Stop, ARuntimeThatNeverAnswersCannotHoldTheStop) {
  test::ScopedEnv hang("ORRERY_STANDIN_HANG_SHUTDOWN_MS", "30000");
  const auto pid = boot_child();
  const auto took = stop();
  EXPECT_FALSE(pid_is_alive(pid));
  // 2 s for the request, 1 s of grace, and the kill.
  EXPECT_GE(took, 2900ms);
  // Far below the 30 s the runtime would hold it.
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(log.contains("[WARN] POST /api/shutdown failed: Timeout was reached"));
  expect_cleared();
}

TEST_F(Stop, AnUnreachablePortIsLoggedAndTheStopGoesOn) {
  state->with([](SidecarState& s) { s.port = 1; });
  stop();
  EXPECT_TRUE(log.contains("[WARN] POST /api/shutdown failed: "));
  expect_cleared();
}

TEST_F(Stop, AnAdoptedInstanceIsAskedButNeverKilled) {
  const auto record = scratch.path() / "requests";
  auto adopted = test::StandIn::start({{"HOME", home.path().string()},
                                       {"ORRERY_STANDIN_RECORD", record.string()},
                                       {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  state->with([&](SidecarState& s) { s.port = adopted.port; });
  stop();
  // No token known: the request goes without the header, the runtime refuses it and stays.
  EXPECT_NE(test::read_file(record).find("\nshutdown token=\n"), std::string::npos);
  EXPECT_TRUE(adopted.process->running());
  EXPECT_TRUE(log.contains("POST /api/shutdown returned 401"));
  expect_cleared();

  // As the port its token came from, it ends by itself, not by a kill.
  state->with([&](SidecarState& s) {
    s.port = adopted.port;
    s.child_port = adopted.port;
    s.token = adopted.token;
  });
  stop();
  EXPECT_EQ(adopted.process->wait(3s), 0);
}

// The window moved to another instance (as the lifecycle and instance commands do) while our own
// runtime still runs: its token goes to its own port only, never to the other one or its pages.
TEST_F(Stop, OurTokenGoesOnlyToTheChildThatPrintedIt) {
  const auto ours = scratch.path() / "ours";
  const auto theirs = scratch.path() / "theirs";
  // Ours first: a running instance would make the boot ask instead of starting one.
  const auto pid = [&] {
    test::ScopedEnv rec("ORRERY_STANDIN_RECORD", ours.string());
    return boot_child();
  }();
  auto other = test::StandIn::start({{"HOME", home.path().string()},
                                     {"ORRERY_STANDIN_RECORD", theirs.string()},
                                     {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(other.port, 0);
  const auto token = state->copy().token.value_or("");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(commands::get_loom_token(state), token);

  state->with([&](SidecarState& s) {
    s.port = other.port;
    s.external = other.proven();
  });
  EXPECT_EQ(commands::get_loom_token(state), nullptr);
  stop();

  EXPECT_FALSE(pid_is_alive(pid));
  EXPECT_NE(test::read_file(ours).find("\nshutdown token=" + token + "\n"), std::string::npos)
      << test::read_file(ours);
  const auto seen = test::read_file(theirs);
  EXPECT_NE(seen.find("\nshutdown token=\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_TRUE(other.process->running());
  expect_cleared();
}

// Holds every thread of the blocking pool, as slow keyring calls or downloads can, until it goes
// (or 20 s have passed, so that a stop that waits behind it still ends).
class BusyBlockingPool {
 public:
  BusyBlockingPool() {
    // Shared with the jobs: those still queued run after this object is gone.
    for (int i = 0; i < 16; ++i) {
      framework::tasks().post_blocking([shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        ++shared->started;
        shared->changed.notify_all();
        shared->changed.wait_for(lock, 20s, [&] { return shared->released; });
      });
    }
    std::unique_lock lock(m_shared->mutex);
    // The pool has four threads.
    EXPECT_TRUE(m_shared->changed.wait_for(lock, 10s, [&] { return m_shared->started >= 4; }));
  }
  ~BusyBlockingPool() {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->released = true;
    m_shared->changed.notify_all();
  }
  BusyBlockingPool(const BusyBlockingPool&) = delete;
  BusyBlockingPool& operator=(const BusyBlockingPool&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

TEST_F(Stop, TheExitStopDoesNotQueueBehindBusyBlockingWork) {
  const auto record = scratch.path() / "requests";
  const auto pid = [&] {
    test::ScopedEnv rec("ORRERY_STANDIN_RECORD", record.string());
    return boot_child();
  }();
  const BusyBlockingPool busy;
  const auto start = std::chrono::steady_clock::now();
  shutdown_sidecar_blocking(state);
  EXPECT_LT(std::chrono::steady_clock::now() - start, exit_stop_bound);
  EXPECT_FALSE(pid_is_alive(pid));
  // Asked to shut down, not only killed at the end of the grace.
  EXPECT_NE(test::read_file(record).find("\nshutdown token="), std::string::npos)
      << test::read_file(record);
  expect_cleared();
}

TEST_F(Stop, ShutdownBlockingRunsTheStopFromAPlainThread) {
  const auto pid = boot_child();
  shutdown_sidecar_blocking(state);
  EXPECT_FALSE(pid_is_alive(pid));
  expect_cleared();
}

TEST_F(Stop, ShutdownBlockingOnTheMainThreadNeedsNoMainThread) {
  const auto pid = boot_child();
  ASSERT_TRUE(app.call_on_main([&] { shutdown_sidecar_blocking(state); }));
  EXPECT_FALSE(pid_is_alive(pid));
  expect_cleared();
}

TEST_F(Stop, LastChanceKillAtExit) {
  const auto pid = boot_child();
  // At a real exit the process ends right after; here the reader must not restart the runtime.
  state->with([&](SidecarState& s) { s.expected_shutdown_pid = pid; });
  kill_sidecar_at_exit(state);
  EXPECT_TRUE(test::wait_until([&] { return !pid_is_alive(pid); }, 2s));
  EXPECT_TRUE(log.contains(
      fmt::format("[WARN] RunEvent::Exit catch-all: force-killing sidecar pid {}", pid)));
}

TEST_F(Stop, LastChanceKillLeavesAnAdoptedInstanceAlone) {
  auto adopted = test::StandIn::start({{"HOME", home.path().string()}});
  state->with([&](SidecarState& s) { s.port = adopted.port; });
  SIDECAR_PID = 0;
  kill_sidecar_at_exit(state);
  EXPECT_TRUE(adopted.process->running());
  EXPECT_FALSE(log.contains("catch-all"));
}

}  // namespace
}  // namespace orrery::sidecar
