/*
 * Builds and reads the marker that ties a runtime to the shell that started it. The marker holds
 * the shell's pid and its start ticks, so a reused pid does not pass as the same shell.
 * own_shell_marker computes this process's marker once and caches it. runtime_owner reads a
 * process's start environment and hands the value to marker_owner, which checks whether the named
 * shell is still the process started at those ticks.
 */
#include "sidecar/shell_marker.hpp"

#include <fmt/core.h>

#include <optional>

#include "platform/process.hpp"
#include "process_discovery/decimal.hpp"

namespace orrery::sidecar {

std::string own_shell_marker() {
  static const std::string marker = [] {
    const auto pid = platform::current_process_id();
    const auto self = platform::process_identity(pid);
    return fmt::format("{}:{}", pid, self ? self->start_ticks : 0);
  }();
  return marker;
}

RuntimeOwner runtime_owner(std::uint32_t pid) {
  const auto marker = platform::process_start_env(pid, shell_marker_name);
  return marker ? marker_owner(*marker) : RuntimeOwner::Unmarked;
}

RuntimeOwner marker_owner(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return RuntimeOwner::Unmarked;
  }
  const auto shell_pid =
      process_discovery::parse_decimal<std::uint32_t>(text.substr(0, colon), false);
  const auto ticks = process_discovery::parse_decimal<std::uint64_t>(text.substr(colon + 1), false);
  if (!shell_pid || !ticks) {
    return RuntimeOwner::Unmarked;
  }
  const auto shell = platform::process_identity(*shell_pid);
  // For "1234:987", the result is LiveShell only if pid 1234 now has start ticks 987. If that pid
  // is gone or has other ticks, the result is GoneShell; a value with no colon or with a
  // non-decimal part gives Unmarked.
  return shell && shell->start_ticks == *ticks ? RuntimeOwner::LiveShell : RuntimeOwner::GoneShell;
}

}  // namespace orrery::sidecar
