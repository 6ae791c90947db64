#include "quota/timestamp.hpp"

#include <chrono>

#include <fmt/core.h>

#include "common/civil_date.hpp"

namespace orrery::quota {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with an optional leading sign, as a whole field of fixed width.
std::optional<std::int64_t> parse_number(std::string_view field, bool allow_minus) {
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || (allow_minus && field[0] == '-'))) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : field) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) {
    return std::nullopt;
  }
  return parse_number(text.substr(at, 2), false);
}

bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  if (text.size() < 20) {
    return std::nullopt;
  }
  const auto year = parse_number(text.substr(0, 4), true);
  const auto month = two_digits(text, 5);
  const auto day = two_digits(text, 8);
  const auto hour = two_digits(text, 11);
  const auto minute = two_digits(text, 14);
  const auto second = two_digits(text, 17);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }

  std::int64_t millis = 0;
  std::size_t zone = 19;
  if (text[19] == '.') {
    std::size_t end = 20;
    while (end < text.size() && is_digit(text[end])) {
      ++end;
    }
    const auto fraction = text.substr(20, end - 20);
    for (std::size_t i = 0; i < 3; ++i) {
      millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    zone = end;
  }
  if (zone >= text.size()) {
    return std::nullopt;
  }

  std::int64_t offset_ms = 0;
  const char designator = text[zone];
  if (designator == '+' || designator == '-') {
    const auto hours = two_digits(text, zone + 1);
    std::size_t minutes_at = zone + 3;
    if (minutes_at < text.size() && text[minutes_at] == ':') {
      ++minutes_at;
    }
    const auto minutes = two_digits(text, minutes_at);
    if (!hours || !minutes) {
      return std::nullopt;
    }
    offset_ms = (*hours * 3600 + *minutes * 60) * 1000;
    if (designator == '-') {
      offset_ms = -offset_ms;
    }
  } else if (designator != 'Z') {
    return std::nullopt;
  }

  const std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t result = 0;
  std::int64_t day_ms = 0;
  const std::int64_t seconds = *hour * 3600 + *minute * 60 + *second;
  if (!mul(days, 86'400'000, day_ms) || !add(day_ms, seconds * 1000, result) ||
      !add(result, millis, result) || !add(result, -offset_ms, result)) {
    return std::nullopt;
  }
  return result;
}

std::string format_rfc3339_ms(std::int64_t ms) {
  if (ms < 0) {
    ms = 0;
  }
  const std::int64_t days = ms / 86'400'000;
  const std::int64_t in_day = ms % 86'400'000;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string now_rfc3339_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_rfc3339_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace orrery::quota
