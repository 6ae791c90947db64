#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::sidecar {

// The environment variable through which a runtime carries the shell that started it: the
// shell's pid and start time, "<pid>:<start ticks>". A pid alone would be reused by the system.
inline constexpr std::string_view shell_marker_name = "ORRERY_SHELL_INSTANCE";

// This process's marker.
std::string own_shell_marker();

enum class RuntimeOwner {
  // No readable marker: started by hand, by a service, or by another user.
  Unmarked,
  // The shell named by the marker still runs.
  LiveShell,
  // The shell named by the marker has ended, whoever adopted the runtime since.
  GoneShell,
};

// What the environment `pid` was started with says about its shell.
RuntimeOwner runtime_owner(std::uint32_t pid);

// What a marker value says about its shell.
RuntimeOwner marker_owner(std::string_view marker);

}  // namespace orrery::sidecar
