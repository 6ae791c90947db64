// Restarts that overlap never leave a second runtime of the shell's own behind.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "framework/headless.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/runtime_commands.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

class RestartRace : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_built_sidecar();
    app.handle().manage(state);
  }
  void TearDown() override { framework::tasks().block_on(stop_sidecar(state)); }

  BootOutcome boot() {
    auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    return std::move(*outcome);
  }

  // Pids of every runtime started so far that is still alive.
  std::vector<std::uint32_t> live_runtimes() const {
    std::vector<std::uint32_t> alive;
    const auto text = test::read_file(record.path() / "record");
    for (auto at = text.find("started pid="); at != std::string::npos;
         at = text.find("started pid=", at + 1)) {
      const auto pid = static_cast<std::uint32_t>(std::stoul(text.substr(at + 12)));
      if (pid_is_alive(pid)) {
        alive.push_back(pid);
      }
    }
    return alive;
  }

  test::TempDir home;
  test::TempDir record;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv record_env{"ORRERY_STANDIN_RECORD", (record.path() / "record").string()};
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
};

TEST_F(RestartRace, AManualRestartDuringAnAutoRestartsWaitLeavesOneRuntime) {
  // The automatic restart waits long enough for the manual one to land inside its wait however
  // busy the machine is.
  auto timings = test::patient_timings();
  timings.restart_delay = 10s;
  set_supervision_timings(timings);
  {
    const test::ScopedEnv crash("ORRERY_STANDIN_CRASH_AFTER_MS", "800");
    ASSERT_TRUE(boot());
  }
  // The crash is counted and an automatic restart now waits before it boots.
  ASSERT_TRUE(
      test::wait_until([&] { return log.contains("sidecar exited unexpectedly (strike 1/3)"); }));
  const auto restarted = framework::tasks().block_on(
      [](framework::AppHandle handle) -> framework::Task<std::optional<Result<std::uint16_t>>> {
        co_return co_await restart_sidecar_and_reload(std::move(handle));
      }(app.handle()));
  // Without a main window the restart cannot show its runtime, but it started one.
  ASSERT_FALSE(*restarted);
  EXPECT_EQ(restarted->error(), "main window not found");
  const auto own = state->copy().child_pid;
  ASSERT_TRUE(own.has_value());

  // The automatic restart decides once its wait is over, and a dropped one starts nothing.
  EXPECT_TRUE(test::wait_until([&] {
    return log.contains("auto-restart dropped — a restart was asked for meanwhile");
  })) << log.text();
  EXPECT_EQ(live_runtimes(), std::vector<std::uint32_t>{*own});
  EXPECT_EQ(state->copy().child_pid, own);
  EXPECT_EQ(state->copy().crash_strikes, 0u);

  framework::tasks().block_on(stop_sidecar(state));
  EXPECT_TRUE(test::wait_until([&] { return live_runtimes().empty(); }));
}

TEST_F(RestartRace, ABootOverALiveChildStopsThatChildFirst) {
  ASSERT_TRUE(boot());
  const auto first = *state->copy().child_pid;
  // A second boot while the first runtime runs (overlapping callers serialised by the boot).
  const auto second = boot();
  ASSERT_TRUE(second) << second.error();
  const auto now = *state->copy().child_pid;
  EXPECT_NE(now, first);
  EXPECT_FALSE(pid_is_alive(first));
  EXPECT_EQ(live_runtimes(), std::vector<std::uint32_t>{now});
  EXPECT_TRUE(log.contains(fmt::format("stopping sidecar pid {} before spawning another", first)));
  EXPECT_TRUE(test::wait_until([&] {
    return log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", first));
  }));
  EXPECT_FALSE(log.contains("exited unexpectedly"));
}

}  // namespace
}  // namespace orrery::sidecar
