/*
 * Converts between clock instants, Unix seconds and the stored "YYYY-MM-DDTHH:MM:SSZ" text.
 * Formatting splits the seconds into whole days, which `civil_from_days` turns into a date, and
 * the seconds left within the day. Parsing reads six fixed byte spans and recombines them with
 * `days_from_civil`.
 */
#include "preferences/updater_clock.hpp"

#include <fmt/format.h>

#include "common/civil_date.hpp"

#include <limits>

namespace orrery::preferences {
namespace {

// Accepts at most one leading '+', then ASCII digits only; an empty field, a bare "+", or a value
// above the uint32 range gives none.
std::optional<std::uint32_t> read_field(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  // Flooring rounds toward the past, so 0.5 s before the epoch becomes -1 and is clamped to 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string format_utc_seconds(std::uint64_t seconds) {
  // For example, 90061 seconds gives day 1 (1970-01-02) and 3661 seconds left, shown as 01:01:01.
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> parse_last_checked_at(std::string_view text) {
  // The last span ends at byte 18, so 19 bytes is the minimum; the separator bytes and anything
  // after byte 18 are never checked.
  if (text.size() < 19) {
    return std::nullopt;
  }
  // Bytes, not characters: a field holding part of a multi-byte character fails the digit test.
  const std::pair<std::size_t, std::size_t> spans[] = {{0, 4},  {5, 2},  {8, 2},
                                                       {11, 2}, {14, 2}, {17, 2}};
  std::int64_t fields[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto value = read_field(text.substr(spans[i].first, spans[i].second));
    if (!value) {
      return std::nullopt;
    }
    fields[i] = *value;
  }
  return days_from_civil(fields[0], fields[1], fields[2]) * 86400 + fields[3] * 3600 +
         fields[4] * 60 + fields[5];
}

}  // namespace orrery::preferences
