#include "framework/tasks.hpp"

#include <cstdlib>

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

void log_escaped_task_exception(std::string_view name, std::exception_ptr error) noexcept {
  try {
    log_unexpected_error(fmt::format("task {}", name), error);
  } catch (...) {
    log_unexpected_error("a task", error);
  }
}

}  // namespace orrery::framework
