#pragma once

// Private to the Linux platform layer: reading a child's output pipes while it runs, so a full
// pipe never stalls it until its time runs out.

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "platform/linux.unique_fd.hpp"

namespace orrery::platform {

// Where a stream's bytes go: up to `cap` of them kept in `bytes`; none kept without it.
struct OutputSink {
  std::string* bytes = nullptr;
  std::size_t cap = std::numeric_limits<std::size_t>::max();
};

// Reads what `fd` has now into `sink`; closes it at its end.
void read_available(UniqueFd& fd, OutputSink sink);

// Waits up to `timeout` for output on either stream (a closed one is left out) and reads it.
void pump_output(UniqueFd& out, OutputSink out_sink, UniqueFd& err, OutputSink err_sink,
                 std::chrono::milliseconds timeout);

}  // namespace orrery::platform
