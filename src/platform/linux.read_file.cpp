/*
 * Reads a whole file into memory and sorts each failure into one of three kinds: a missing path, a
 * path that exists but cannot be used (a dangling link, a link loop, a folder, a non-regular file,
 * a file over the cap), or another error. The open is non-blocking and takes no controlling
 * terminal. The type and size checks run on the opened descriptor with fstat. The size cap is
 * checked once against the reported size and then again as bytes arrive. regular_file_problem runs
 * the same open and checks but reads nothing, and returns only an error text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/linux.unique_fd.hpp"
#include "platform/read_file.hpp"

namespace orrery::platform {
namespace {

FileRead outcome(ReadOutcome kind, std::string error) {
  FileRead read;
  read.outcome = kind;
  read.error = std::move(error);
  return read;
}

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("larger than {} bytes", max_bytes);
}

}  // namespace

FileRead read_file_checked(const std::filesystem::path& path, std::uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int code = errno;
    // The open also reports ENOENT for a link whose target is gone, and lstat on the path itself
    // tells that case apart from a truly missing file.
    if (code == ENOENT) {
      struct stat link_st {};
      if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        return outcome(ReadOutcome::Unusable, "a symbolic link to nothing");
      }
      return outcome(ReadOutcome::Missing, errno_text(code));
    }
    if (code == ELOOP) {
      return outcome(ReadOutcome::Unusable, "a loop of symbolic links");
    }
    if (code == ENXIO) {
      // A FIFO nobody writes to, or a socket.
      return outcome(ReadOutcome::Unusable, "not a regular file");
    }
    return outcome(ReadOutcome::Failed, errno_text(code));
  }
  // fstat on the descriptor checks the file that was actually opened, not whatever the path names
  // now.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return outcome(ReadOutcome::Failed, errno_text());
  }
  if (!S_ISREG(st.st_mode)) {
    return outcome(ReadOutcome::Unusable,
                   S_ISDIR(st.st_mode) ? "a folder, not a regular file" : "not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return outcome(ReadOutcome::Unusable, too_large(max_bytes));
  }
  FileRead read;
  read.outcome = ReadOutcome::Read;
  // The reserve is only a size hint; the read loop below decides how much text ends up in the
  // string.
  read.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return outcome(ReadOutcome::Failed, errno_text());
    }
    if (n == 0) {
      return read;
    }
    // A file that grows while it is read is held to the same cap.
    if (read.text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return outcome(ReadOutcome::Unusable, too_large(max_bytes));
    }
    read.text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Gives nullopt when the path is a regular file within max_bytes. Every failure comes back as
// plain text, with no split into missing and unusable.
std::optional<std::string> regular_file_problem(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    return errno_text();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errno_text();
  }
  if (!S_ISREG(st.st_mode)) {
    return "not a regular file";
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large(max_bytes);
  }
  return std::nullopt;
}

}  // namespace orrery::platform
