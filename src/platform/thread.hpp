#pragma once

#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace orrery::platform {

// Runs `body` on a new thread with the given stack size and waits for it. A failure to create
// the thread is the error; an exception thrown by `body` is rethrown on the calling thread.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// Names the calling thread as the system shows it (at most 15 bytes are kept).
void set_current_thread_name(const char* name);

}  // namespace orrery::platform
