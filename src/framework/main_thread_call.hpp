#pragma once

// Private to the framework: the awaited form of a main-thread call.

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace orrery::framework {

class AppCore;

// Queues `fn` for the main thread and suspends the calling task until it ran (true) or was
// dropped unrun (false). The task resumes on its own executor.
asio::awaitable<bool> main_thread_call(std::shared_ptr<AppCore> core, std::function<void()> fn);

}  // namespace orrery::framework
