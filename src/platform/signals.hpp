#pragma once

#include <functional>

namespace orrery::platform {

// Turns SIGTERM, SIGINT and SIGHUP into calls of `on_request` on a watcher thread of its own.
// Whatever thread the system picks for a signal, the handler only writes a byte to a pipe.
void watch_termination_signals(std::function<void()> on_request);

}  // namespace orrery::platform
