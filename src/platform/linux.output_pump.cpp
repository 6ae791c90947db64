/*
 * Drains a child's two output pipes. pump_output polls whichever of the two streams are still
 * open, for up to the timeout, and passes each ready one to read_available. read_available reads
 * until the pipe would block, keeps bytes up to the sink's cap and drops the rest. It closes the
 * descriptor at end of stream or on a real error, which leaves that stream out of later
 * pump_output calls.
 */
#include "platform/linux.output_pump.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace orrery::platform {

void read_available(UniqueFd& fd, OutputSink sink) {
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (sink.bytes != nullptr) {
        // room is the space left under cap; min makes it zero once bytes already holds cap or more
        // (cap 10, size 12 gives 0, not an unsigned wraparound). Bytes beyond the cap are still
        // read, so the pipe keeps draining.
        const std::size_t room = sink.cap - std::min(sink.cap, sink.bytes->size());
        sink.bytes->append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // An empty non-blocking pipe: return with the descriptor left open for the next poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    // End of stream (n == 0) or a real error.
    fd.reset();
    return;
  }
}

void pump_output(UniqueFd& out, OutputSink out_sink, UniqueFd& err, OutputSink err_sink,
                 std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  if (out) {
    fds[count++] = pollfd{out.get(), POLLIN, 0};
  }
  if (err) {
    fds[count++] = pollfd{err.get(), POLLIN, 0};
  }
  // With both streams closed there is nothing to poll, so the call still takes the whole timeout
  // rather than returning at once.
  if (count == 0) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  // A timeout, or a poll error such as EINTR, reads nothing this round.
  if (::poll(fds.data(), count, static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    // Slots are matched by descriptor because a slot's index depends on which streams were open.
    if (out && fds[i].fd == out.get()) {
      read_available(out, out_sink);
    } else if (err && fds[i].fd == err.get()) {
      read_available(err, err_sink);
    }
  }
}

}  // namespace orrery::platform
