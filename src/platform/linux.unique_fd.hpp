#pragma once

// An owned file descriptor, closed when it goes. For the Linux implementations only.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orrery::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

  void reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(m_fd, -1); }

  // Closes now, so that a failing close is seen: a write's last error can surface only here.
  std::error_code close() {
    const int fd = std::exchange(m_fd, -1);
    return ::close(fd) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
  }

 private:
  int m_fd = -1;
};

}  // namespace orrery::platform
