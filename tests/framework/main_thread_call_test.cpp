#include "framework/main_thread_call.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "framework/app_core.hpp"
#include "framework/headless.hpp"
#include "framework/tasks.hpp"
#include "support/log_capture.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

Task<void> pause_a_while(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Callers {
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
};

// Calls the main thread over and over until told to stop, as busy boot, window and command
// tasks do.
Task<void> keep_calling_main(AppHandle app, std::shared_ptr<Callers> callers) {
  while (!callers->stop) {
    auto call = app.run_on_main([callers] { ++callers->ran; });
    if (!co_await std::move(call)) {
      co_return;
    }
  }
}

// Waits for `done` without hanging the test run when the code under test deadlocks.
template <class T>
bool finishes_within(std::future<T>& done, std::chrono::milliseconds budget) {
  return done.wait_for(budget) == std::future_status::ready;
}

TEST(MainThreadCall, TasksWaitingForABlockedMainThreadLeaveTheWorkersFree) {
  HeadlessApp app;
  auto callers = std::make_shared<Callers>();
  // More callers than workers, all with a call queued while the main thread is held below.
  for (int i = 0; i < 6; ++i) {
    tasks().spawn(keep_calling_main(app.handle(), callers), "caller");
  }
  ASSERT_TRUE(test::wait_until([&] { return callers->ran.load() > 20; }, 5s));
  // The exit path: the main thread blocks until a task on the workers has finished.
  auto exit_path = std::async(std::launch::async, [&] {
    return app.call_on_main([] { tasks().block_on(pause_a_while(50ms)); });
  });
  const bool finished = finishes_within(exit_path, 5s);
  callers->stop = true;
  if (!finished) {
    ADD_FAILURE() << "the main thread and the workers wait for each other";
    std::_Exit(1);  // Nothing can unblock the threads; end the test process as failed.
  }
  EXPECT_TRUE(exit_path.get());
}

TEST(MainThreadCall, RunsOnTheMainThreadAndResumesTheTask) {
  HeadlessApp app;
  auto checked = [](AppHandle handle) -> Task<std::pair<bool, bool>> {
    bool on_main = false;
    auto call = handle.run_on_main([&] { on_main = handle.is_main_thread(); });
    const bool ran = co_await std::move(call);
    co_return std::make_pair(ran, on_main && !handle.is_main_thread());
  };
  EXPECT_EQ(tasks().block_on(checked(app.handle())), std::make_pair(true, true));
}

TEST(MainThreadCall, ACallQueuedWhenTheLoopEndsResumesWithFalseAndNeverRuns) {
  HeadlessApp app;
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> holding;
  // Hold the main thread so the next call stays queued; the holder must be running, not queued
  // itself, or closing the queue would refuse it too.
  auto holder = std::async(std::launch::async, [&] {
    return app.call_on_main([held, &holding] {
      holding.set_value();
      held.wait();
    });
  });
  std::atomic<bool> ran{false};
  std::future<bool> queued;
  // Declared after the futures, so that a failed check below lets the main thread go before their
  // ends are waited for.
  struct ReleaseOnExit {
    std::promise<void>& release;
    bool released = false;
    void now() {
      if (!std::exchange(released, true)) {
        release.set_value();
      }
    }
    ~ReleaseOnExit() { now(); }
  } releasing{release};
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready)
      << "the holding call never ran";
  queued = std::async(std::launch::async, [&] {
    auto body = [](AppHandle handle, std::atomic<bool>& flag) -> Task<bool> {
      auto call = handle.run_on_main([&flag] { flag = true; });
      co_return co_await std::move(call);
    };
    return tasks().block_on(body(app.handle(), ran));
  });
  ASSERT_TRUE(test::wait_until([&] {
    const std::lock_guard lock(app.handle().core()->calls_mutex);
    return app.handle().core()->calls.size() >= 1;
  }));
  app.handle().core()->close_main_calls();
  ASSERT_TRUE(finishes_within(queued, 5s));
  EXPECT_FALSE(queued.get());
  releasing.now();
  EXPECT_TRUE(holder.get());
  EXPECT_FALSE(ran);
  // Later calls are refused at once.
  EXPECT_FALSE(tasks().block_on(main_thread_call(app.handle().core(), [] {})));
}

TEST(LastGuard, AnExceptionInAMainThreadCallIsLoggedAndTheLoopGoesOn) {
  const test::LogCapture log;
  HeadlessApp app;
  EXPECT_TRUE(app.call_on_main([] { throw std::ios_base::failure("error reading the file"); }));
  EXPECT_TRUE(app.call_on_main([] { throw 42; }));
  bool ran_after = false;
  EXPECT_TRUE(app.call_on_main([&] { ran_after = true; }));
  EXPECT_TRUE(ran_after);
  EXPECT_TRUE(log.contains("unexpected error in a main-thread call: error reading the file"));
  EXPECT_TRUE(log.contains("unexpected error in a main-thread call: unknown exception"));
}

TEST(LastGuard, AnExceptionThatEscapesATaskIsLoggedWithItsName) {
  const test::LogCapture log;
  std::promise<void> thrown;
  auto done = thrown.get_future();
  tasks().spawn(
      [](std::promise<void>& started) -> Task<void> {
        started.set_value();
        throw std::runtime_error("parser gave up");
        co_return;
      }(thrown),
      "probe_task");
  done.wait();
  EXPECT_TRUE(test::wait_until(
      [&] { return log.contains("unexpected error in task probe_task: parser gave up"); }, 5s));
}

}  // namespace
}  // namespace orrery::framework
