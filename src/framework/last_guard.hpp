#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace orrery::framework {

// Logs "unexpected error in {where}: {what}" for an exception that reached a callback of the
// event loop, a task or a plugin. Never throws.
void log_unexpected_error(std::string_view where, std::exception_ptr error) noexcept;

// Runs `fn`, and keeps any exception it throws from unwinding into the toolkit or the C
// libraries below it, where it would end the process.
template <class Fn>
void run_guarded(std::string_view where, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    log_unexpected_error(where, std::current_exception());
  }
}

}  // namespace orrery::framework
