#pragma once

#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/tasks.hpp"

namespace orrery::sidecar {

// Raised once the task that reads a runtime's events has recorded that runtime's end. A stop
// that the process's exit follows waits for it, so the end is in the log before the process is
// gone.
class EndNotice {
 public:
  // Any thread; waking every waiter. Raising again does nothing.
  void raise();

  // True once raised, false when `bound` ran out first. Resumes on the caller's executor.
  framework::Task<bool> wait(std::chrono::milliseconds bound);

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::mutex m_mutex;
  bool m_raised = false;
  std::vector<std::shared_ptr<Channel>> m_waiters;
};

}  // namespace orrery::sidecar
