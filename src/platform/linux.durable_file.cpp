#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable_file.hpp"

namespace orrery::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes now, so that a failing close is seen.
  std::error_code close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int m_fd;
};

}  // namespace

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return last_error();
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (n == 0) {
      return {};
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::error_code write_file_durably(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view text) {
  std::error_code ec;
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return ec;
    }
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return last_error();
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return last_error();
  }
  if (auto closed = fd.close()) {
    return closed;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return last_error();
  }
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return last_error();
  }
  // Some file systems lack the flag; a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  if (::unlink(from.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

}  // namespace orrery::platform
