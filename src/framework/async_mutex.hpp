#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/tasks.hpp"

namespace orrery::framework {

// A lock that tasks wait for without blocking a thread. Waiters are served in arrival order and
// the lock passes straight from the releasing holder to the next waiter.
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; the guard releases it.
  Task<Guard> lock();
  bool try_lock() {
    const std::lock_guard state_lock(m_state);
    if (m_locked) {
      return false;
    }
    m_locked = true;
    return true;
  }
  void unlock() {
    std::function<void()> next;
    {
      const std::lock_guard state_lock(m_state);
      if (m_waiters.empty()) {
        m_locked = false;
        return;
      }
      next = std::move(m_waiters.front());
      m_waiters.pop_front();
    }
    // The lock stays taken: it now belongs to that waiter.
    next();
  }

 private:
  std::mutex m_state;
  bool m_locked = false;
  std::deque<std::function<void()>> m_waiters;
};

// Holds an AsyncMutex until destroyed or released.
class AsyncMutex::Guard {
 public:
  Guard() = default;
  explicit Guard(AsyncMutex& mutex) : m_mutex(&mutex) {}
  Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      m_mutex = std::exchange(other.m_mutex, nullptr);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  bool owns_lock() const { return m_mutex != nullptr; }
  void release() {
    if (m_mutex != nullptr) {
      std::exchange(m_mutex, nullptr)->unlock();
    }
  }

 private:
  AsyncMutex* m_mutex = nullptr;
};

inline Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (try_lock()) {
    co_return Guard(*this);
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // Handlers are move-only; std::function needs a copyable callable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, std::move(*shared));
        };
        {
          const std::lock_guard state_lock(m_state);
          if (m_locked) {
            m_waiters.push_back(std::move(resume));
            return;
          }
          m_locked = true;
        }
        resume();
      },
      asio::use_awaitable);
  co_return Guard(*this);
}

}  // namespace orrery::framework
