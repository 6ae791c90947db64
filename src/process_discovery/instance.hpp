#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::process_discovery {

// How a runtime instance was started.
enum class InstanceSource : std::uint8_t { AppShell = 0, NpxCli = 1, NodeDirect = 2 };

std::string_view source_text(InstanceSource source);
// The short label of the instance list.
std::string_view source_short(InstanceSource source);

// A running runtime instance.
struct DetectedInstance {
  // As the lock file wrote it; empty when only the process query saw the instance.
  std::string started_at;
  // At most 120 bytes (see cut_cmdline).
  std::string cmdline;
  std::uint32_t pid = 0;
  // 0 when the process query found no listening port.
  std::uint16_t port = 0;
  InstanceSource source = InstanceSource::NpxCli;

  bool operator==(const DetectedInstance&) const = default;
};

inline constexpr std::size_t max_cmdline_bytes = 120;

// A command line of at most 120 bytes stays whole; a longer one keeps its first 117 bytes (less
// when that would split a character) followed by "...".
std::string cut_cmdline(std::string_view cmdline);

}  // namespace orrery::process_discovery
