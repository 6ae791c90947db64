/*
 * Parses lines of the runtime's standard output for its listening port and its token. It also
 * keeps the crash-strike and error-tail bookkeeping that the event loop applies to the shared
 * state inside its guarded calls.
 */
#include "sidecar/output.hpp"

#include <cctype>

namespace orrery::sidecar {
namespace {

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Accepts an optional leading '+' followed by decimal digits only: "+8080" gives 8080, while
// "65536" and "80a" give nothing.
std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit stops a long run of digits before the 32-bit value can overflow.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_listen_port(std::string_view line) {
  constexpr std::string_view prefix = "LISTEN_PORT=";
  std::size_t i = 0;
  // Scans whitespace-separated words and returns the first LISTEN_PORT= word whose value parses,
  // so in "LISTEN_PORT=x LISTEN_PORT=3000" the second one wins.
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) {
      ++i;
    }
    const auto word = line.substr(start, i - start);
    if (word.starts_with(prefix)) {
      if (const auto port = parse_port_digits(word.substr(prefix.size()))) {
        return port;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_loom_token(std::string_view line) {
  constexpr std::string_view marker = "Loom token:";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  // The token is the next run of non-space characters after the marker and any spaces; a marker at
  // the end of the line yields nothing.
  std::size_t i = at + marker.size();
  while (i < line.size() && is_space(line[i])) {
    ++i;
  }
  const std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) {
    ++i;
  }
  if (i == start) {
    return std::nullopt;
  }
  return std::string(line.substr(start, i - start));
}

std::string trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

CrashVerdict record_crash(SidecarState& state, std::chrono::steady_clock::time_point now) {
  const bool quiet_since_last = state.last_crash_at && now - *state.last_crash_at > crash_window;
  const bool window_ran_out =
      state.crash_window_start && now - *state.crash_window_start > crash_window;
  // Strikes restart from zero when the last crash is more than crash_window old or the window
  // began more than crash_window ago, so the crash recorded now counts as strike 1.
  if (quiet_since_last || window_ran_out) {
    state.crash_strikes = 0;
    state.crash_window_start.reset();
  }
  state.crash_strikes += 1;
  state.last_crash_at = now;
  if (!state.crash_window_start) {
    state.crash_window_start = now;
  }
  // Strikes up to max_crash_restarts still allow a restart; the next strike in the same window
  // does not.
  const bool within = now - *state.crash_window_start <= crash_window &&
                      state.crash_strikes < max_crash_restarts + 1;
  return CrashVerdict{state.crash_strikes, within};
}

void push_stderr_line(SidecarState& state, std::string line) {
  // Dropping the oldest line before adding one keeps the tail at stderr_tail_lines lines.
  if (state.stderr_tail.size() >= stderr_tail_lines) {
    state.stderr_tail.pop_front();
  }
  state.stderr_tail.push_back(std::move(line));
}

std::string format_optional(const std::optional<int>& value) {
  // Renders 3 as "Some(3)" and an empty value as "None".
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace orrery::sidecar
