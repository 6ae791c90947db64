#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// The port of the first word "LISTEN_PORT=<decimal u16>" (optional "+", leading zeros allowed).
std::optional<std::uint16_t> parse_listen_port(std::string_view line);

// The first word after the first "Loom token:", or nothing when there is none or it is empty.
std::optional<std::string> parse_loom_token(std::string_view line);

std::string trim_end(std::string_view text);

inline constexpr std::size_t stderr_tail_lines = 50;
inline constexpr std::uint32_t max_crash_restarts = 3;
inline constexpr std::chrono::milliseconds crash_window{60'000};

struct CrashVerdict {
  std::uint32_t strikes = 0;
  bool within_limit = false;
};

// Counts a crash at `now` into the record's crash window (the caller holds the lock): the first
// three crashes of a window restart the runtime, the fourth gives up.
CrashVerdict record_crash(SidecarState& state, std::chrono::steady_clock::time_point now);

// Appends an error-output line, dropping the oldest past 50.
void push_stderr_line(SidecarState& state, std::string line);

// "Some(3)" or "None".
std::string format_optional(const std::optional<int>& value);

}  // namespace orrery::sidecar
