/*
 * Startup checks on the process's own limits. ensure_standard_descriptors reopens any closed
 * descriptor among 0 to 2 onto /dev/null. check_address_space compares the RLIMIT_AS soft limit
 * with the bytes needed; on failure the message gives both amounts in KiB and the need rounded up
 * to whole GiB.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/process_limits.hpp"

namespace orrery::platform {

void ensure_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // fcntl fails with EBADF only for a closed descriptor; an open one, or any other failure, is
    // left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is the closed one; without /dev/null nothing better is left.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Result<void> check_address_space(std::uint64_t needed_bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) {
    return fail(fmt::format("cannot read the address-space limit: {}", errno_text()));
  }
  // RLIM_INFINITY means there is no limit at all.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed_bytes) {
    return {};
  }
  constexpr std::uint64_t gib = 1ULL << 30;
  // The GiB figure rounds up while the KiB figures round down: 3 GiB plus one byte is shown as 4
  // GiB.
  return fail(fmt::format(
      "the address-space limit (ulimit -v) is {} KiB; the web engine needs at least {} GiB "
      "({} KiB) of address space. Raise the limit, e.g. with \"ulimit -v unlimited\", and start "
      "again",
      static_cast<std::uint64_t>(limit.rlim_cur) / 1024, (needed_bytes + gib - 1) / gib,
      needed_bytes / 1024));
}

}  // namespace orrery::platform
