/*
 * Runs the framework's coroutines and blocking work on a process-wide TaskRuntime. Worker threads
 * share one io_context, which a work guard keeps running until shutdown, and blocking work has its
 * own pool. tasks() creates the runtime on first use and only stops it at exit. run_on_own_thread
 * runs a function on a detached thread and waits for it only up to a time bound.
 */
#include "framework/tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "framework/last_guard.hpp"
#include "platform/thread.hpp"

namespace orrery::framework {

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_blocking(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    m_workers.emplace_back([this] {
      platform::set_current_thread_name("tasks");
      m_io.run();
    });
  }
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

void TaskRuntime::spawn(Task<void> task, std::string name) {
  // An exception escaping the coroutine is logged under the task's name instead of being rethrown.
  asio::co_spawn(m_io, std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (error) {
      log_escaped_task_exception(name, error);
    }
  });
}

void TaskRuntime::shutdown() {
  m_work.reset();
  m_io.stop();
  for (auto& worker : m_workers) {
    // A worker thread that calls shutdown cannot join itself, so it is skipped.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
      worker.join();
    }
  }
  m_workers.clear();
  m_blocking.stop();
  m_blocking.join();
}

TaskRuntime& tasks() {
  // Never destroyed, only stopped at exit: detached threads (the readers of child processes) may
  // still reach its io_context while the process ends.
  static TaskRuntime* runtime = [] {
    auto* created = new TaskRuntime;
    std::atexit([] { tasks().shutdown(); });
    return created;
  }();
  return *runtime;
}

Task<bool> run_on_own_thread(std::function<void()> fn, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  const auto executor = co_await asio::this_coro::executor;
  // A capacity of one lets the thread's single try_send succeed without waiting for a receiver.
  auto done = std::make_shared<Done>(executor, 1);
  // Detached: the thread holds only its own copies, and nobody may wait for it past the bound.
  std::thread([fn = std::move(fn), done] {
    platform::set_current_thread_name("own-call");
    run_guarded("a call on its own thread", fn);
    done->try_send(asio::error_code{}, true);
  }).detach();
  asio::steady_timer timer(executor, bound);
  // Whichever finishes first wins. With a 500 ms bound and a call that takes 2 s, the timer wins,
  // the result is false, and the thread keeps running.
  const auto outcome =
      co_await (done->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Closing the channel makes a late try_send fail quietly instead of queuing a value nobody will
  // read.
  done->close();
  co_return outcome.index() == 0;
}

void log_escaped_task_exception(std::string_view name, std::exception_ptr error) noexcept {
  // If formatting the name throws, the error is still logged under a fixed label.
  try {
    log_unexpected_error(fmt::format("task {}", name), error);
  } catch (...) {
    log_unexpected_error("a task", error);
  }
}

}  // namespace orrery::framework
