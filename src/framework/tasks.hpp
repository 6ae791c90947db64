#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace orrery::framework {

template <class T = void>
using Task = asio::awaitable<T>;

// The asynchronous runtime: coroutine tasks on a few worker threads, plus a pool for blocking
// work (network calls, child processes, file walks) that is awaited from tasks.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  asio::io_context::executor_type executor() { return m_io.get_executor(); }

  // Runs `task` detached. Nobody joins it, but an exception that escapes it is logged under
  // `name`.
  void spawn(Task<void> task, std::string name);

  // Runs `task` to completion, blocking the calling thread (never a worker of this runtime).
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(m_io, std::move(task), asio::use_future).get();
  }

  // Runs `task` to completion on the calling thread, on an executor that only that thread runs:
  // it needs no worker of this runtime, which may all be busy. Blocking work it hands off goes
  // where it is sent: the exit's stop sends its own to `run_on_own_thread`, not to the pool. For
  // the exit path, where the main thread waits for the runtime's stop.
  template <class T>
  T run_here(Task<T> task) {
    const std::lock_guard lock(m_here_mutex);
    m_here.restart();
    auto busy = asio::make_work_guard(m_here);
    auto result = asio::co_spawn(m_here, std::move(task), asio::use_future);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      m_here.run_one_for(std::chrono::milliseconds(20));
    }
    return result.get();
  }

  // Runs `fn` on the blocking pool and resumes the awaiting task with its result.
  template <class F>
  auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto work = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    auto op = asio::co_spawn(m_blocking.get_executor(), std::move(work), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Runs `fn` on the blocking pool without waiting for it.
  template <class F>
  void post_blocking(F fn) {
    asio::post(m_blocking, std::move(fn));
  }

  // Stops the workers; tasks still pending are dropped.
  void shutdown();

 private:
  asio::io_context m_io;
  // Never destroyed while the runtime lives: operations handed off from it may end later.
  asio::io_context m_here{1};
  std::mutex m_here_mutex;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  asio::thread_pool m_blocking;
  std::vector<std::thread> m_workers;
};

// The process's runtime, created on first use.
TaskRuntime& tasks();

// Runs `fn` on a thread of its own, not the blocking pool, and waits at most `bound` for it;
// gives whether it finished in time. For the exit, which must not queue behind whatever holds
// the pool (keyring calls, downloads): a call still running at the bound finishes alone.
Task<bool> run_on_own_thread(std::function<void()> fn, std::chrono::milliseconds bound);

void log_escaped_task_exception(std::string_view name, std::exception_ptr error) noexcept;

}  // namespace orrery::framework
