#include "framework/exit_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

// A stop that records where it ran and how often, and ends only once released.
struct HeldStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> runs{0};
  std::thread::id ran_on;

  // Shared with the stop's thread, which may still be ending after the test.
  static std::function<void()> body(std::shared_ptr<HeldStop> held) {
    return [held] {
      std::unique_lock lock(held->mutex);
      ++held->runs;
      held->ran_on = std::this_thread::get_id();
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
    };
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return runs.load() > 0; });
  }
};

TEST(ExitStop, RunsOnceOnAThreadOfItsOwnAndIsWaitedFor) {
  const auto held = std::make_shared<HeldStop>();
  auto& stop = *held;
  configure_exit_watchdog(60s, {});
  configure_exit_stop(HeldStop::body(held));
  // Whoever begins it goes on at once: it may be a thread that can do nothing else.
  begin_exit_stop();
  ASSERT_TRUE(stop.wait_started());
  EXPECT_NE(stop.ran_on, std::this_thread::get_id());
  begin_exit_stop();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    stop.release();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(finish_exit_stop());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  releaser.join();
  EXPECT_TRUE(finish_exit_stop());
  EXPECT_EQ(stop.runs.load(), 1);
}

TEST(ExitStop, ArmingTheWatchdogBeginsIt) {
  const auto held = std::make_shared<HeldStop>();
  auto& stop = *held;
  configure_exit_watchdog(60s, {});
  configure_exit_stop(HeldStop::body(held));
  arm_exit_watchdog(0);
  EXPECT_TRUE(stop.wait_started());
  stop.release();
  EXPECT_TRUE(finish_exit_stop());
}

// A stop that hangs is waited for only until the exit's bound: the process still ends.
TEST(ExitStop, TheWaitEndsAtTheBound) {
  const auto held = std::make_shared<HeldStop>();
  auto& stop = *held;
  configure_exit_watchdog(300ms, {});
  configure_exit_stop(HeldStop::body(held));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(finish_exit_stop());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  stop.release();
}

TEST(ExitStop, WithoutOneThereIsNothingToWaitFor) {
  configure_exit_watchdog(60s, {});
  EXPECT_TRUE(finish_exit_stop());
}

}  // namespace
}  // namespace orrery::framework
