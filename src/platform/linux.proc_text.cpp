/*
 * Reads a whole file with plain open and read calls. Reads cut by EINTR are retried; end of file
 * or any other error stops the loop, and the text read so far is still returned.
 */
#include "platform/linux.proc_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orrery::platform {

std::string read_proc_text(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace orrery::platform
