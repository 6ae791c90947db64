/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls of on_request on a detached thread named "signals".
 * The signal handler only writes a byte to a pipe, and the thread reads that pipe one byte at a
 * time and calls on_request once for each byte it gets.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/signals.hpp"
#include "platform/thread.hpp"

namespace orrery::platform {
namespace {

int g_signal_pipe_write = -1;

void on_signal(int /*signo*/) {
  const int saved = errno;
  const char byte = 1;
  // write is async-signal-safe, and because the write end is non-blocking, a full pipe drops the
  // byte instead of blocking the handler.
  [[maybe_unused]] const auto n = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

void watch_termination_signals(std::function<void()> on_request) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  g_signal_pipe_write = fds[1];
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls that were interrupted elsewhere in the process, instead of
  // failing them with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signo, &action, nullptr);
  }
  std::thread([read_fd = fds[0], on_request = std::move(on_request)] {
    set_current_thread_name("signals");
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) {
        on_request();
      } else if (n < 0 && errno != EINTR) {
        // The thread stops on a read error other than EINTR. A read of 0 bytes is not handled and
        // the loop goes around again.
        return;
      }
    }
  }).detach();
}

}  // namespace orrery::platform
