/*
 * Tests AsyncMutex through a TaskRuntime. In the first test, twenty coroutines each hold the lock
 * across a timer wait while the test tracks the highest number inside at once. In the second, the
 * test thread holds the lock while five coroutines queue one by one; it then unlocks and checks
 * they acquire it in spawn order. Each test's blocked thread learns of completion through a
 * std::promise that the last coroutine sets.
 */
#include "framework/async_mutex.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tasks.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

// Suspends only the calling coroutine on its own executor, so a holder yields to the other tasks
// while still keeping the guard.
Task<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, HoldersExcludeEachOtherAcrossWaits) {
  TaskRuntime runtime(4, 1);
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  constexpr int tasks = 20;
  for (int i = 0; i < tasks; ++i) {
    // Captureless: a coroutine lambda's captures die with the temporary lambda.
    runtime.spawn(
        [](AsyncMutex& m, int& in, int& most, std::atomic<int>& count,
           std::promise<void>& done) -> Task<void> {
          auto guard = co_await m.lock();
          // Under exclusion each holder moves `in` from 0 to 1 and back, so `most` stays 1; two
          // holders overlapping would push it to 2.
          most = std::max(most, ++in);
          co_await pause(1ms);
          --in;
          // Released before counting, so when the last task sets the promise the mutex is already
          // free, which the try_lock check below relies on.
          guard.release();
          if (++count == tasks) {
            done.set_value();
          }
        }(mutex, inside, most_inside, finished, all_done),
        "holder");
  }
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last holder";
  mutex.unlock();
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  TaskRuntime runtime(1, 1);
  AsyncMutex mutex;
  // The test thread owns the lock, so every waiter spawned below has to queue.
  ASSERT_TRUE(mutex.try_lock());
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) {
    runtime.spawn(
        [](AsyncMutex& m, std::vector<int>& seen, std::promise<void>& all, int id) -> Task<void> {
          auto guard = co_await m.lock();
          seen.push_back(id);
          if (seen.size() == 5) {
            all.set_value();
          }
        }(mutex, order, done, i),
        "waiter");
    // Each waiter queues before the next one starts.
    std::this_thread::sleep_for(20ms);
  }
  // Still owned by the test thread, so no waiter took it; the unlock then hands it to waiter 0.
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace orrery::framework
