#pragma once

#include <mutex>
#include <utility>

namespace orrery {

// A value behind a blocking mutex, reached only while the lock is held. Hold it for short reads
// and writes, never across a wait.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : m_value(std::move(value)) {}

  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    const std::lock_guard lock(m_mutex);
    return std::forward<Fn>(fn)(m_value);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    const std::lock_guard lock(m_mutex);
    return std::forward<Fn>(fn)(m_value);
  }
  T copy() const {
    const std::lock_guard lock(m_mutex);
    return m_value;
  }

 private:
  mutable std::mutex m_mutex;
  T m_value{};
};

}  // namespace orrery
