#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "framework/headless.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

// The exit stop runs on the main thread while the task that reads the runtime's events runs on
// the task workers. Busy workers delay that task; the stop must still leave the runtime's end in
// the log before it returns, since the process ends right after it.
class StopRecord : public ::testing::Test {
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

  // Keeps every task worker busy for `how_long`.
  static void occupy_workers(std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (int i = 0; i < 8; ++i) {
      asio::post(framework::tasks().executor(), [until] { std::this_thread::sleep_until(until); });
    }
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
};

TEST_F(StopRecord, TheEndIsLoggedBeforeTheExitStopReturns) {
  const auto pid = boot_child();
  ASSERT_NE(pid, 0u);
  occupy_workers(600ms);
  shutdown_sidecar_blocking(state);
  EXPECT_FALSE(pid_is_alive(pid));
  // No waiting here: this is the last the exiting process does.
  EXPECT_TRUE(log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", pid)))
      << log.text();
  EXPECT_FALSE(log.contains("exited unexpectedly")) << log.text();
}

TEST_F(StopRecord, AnEventTaskThatStaysLateCannotHoldTheExit) {
  const auto pid = boot_child();
  ASSERT_NE(pid, 0u);
  occupy_workers(10s);
  const auto start = std::chrono::steady_clock::now();
  shutdown_sidecar_blocking(state);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(pid_is_alive(pid));
  // Well before the workers come free.
  EXPECT_LT(took, 7s);
  // Once the workers are free the end is still recorded as expected.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", pid));
      },
      30s));
}

TEST_F(StopRecord, AQuitDuringARestartsStopStillLeavesTheEndInTheLog) {
  // The runtime takes its time to answer the shutdown request, so the first stop is still under
  // way when the second begins.
  test::ScopedEnv slow("ORRERY_STANDIN_HANG_SHUTDOWN_MS", "300");
  const auto pid = boot_child();
  ASSERT_NE(pid, 0u);
  std::thread restart([this] { framework::tasks().block_on(stop_sidecar(state)); });
  ASSERT_TRUE(test::wait_until([&] { return state->copy().expected_shutdown_pid == pid; }));
  occupy_workers(900ms);
  shutdown_sidecar_blocking(state);
  EXPECT_FALSE(pid_is_alive(pid));
  // No waiting here: this is the last the exiting process does.
  EXPECT_TRUE(log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", pid)))
      << log.text();
  restart.join();
  EXPECT_FALSE(log.contains("exited unexpectedly")) << log.text();
}

}  // namespace
}  // namespace orrery::sidecar
