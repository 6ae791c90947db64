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
  // A temporary file left by an earlier crash is removed, never reused: a fresh file created
  // exclusively and without following a link cannot be a file or link someone else put there.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return last_error();
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  // Another writer may have replaced the temporary name meanwhile; its half-written file must
  // not be what lands on the target.
  struct stat written {};
  struct stat named {};
  if (::fstat(fd.get(), &written) != 0) {
    return last_error();
  }
  if (::lstat(temp.c_str(), &named) != 0 || named.st_ino != written.st_ino ||
      named.st_dev != written.st_dev) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  }
  if (auto closed = fd.close()) {
    return closed;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return last_error();
  }
  return sync_parent_folder(target);
}

std::error_code sync_parent_folder(const std::filesystem::path& path) {
  // The rename lives in the folder: until the folder is on the disk, a power loss may undo it.
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return last_error();
  }
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    return last_error();
  }
  return dir.close();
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
