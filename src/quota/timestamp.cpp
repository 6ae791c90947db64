#include "quota/timestamp.hpp"

#include <chrono>

#include <fmt/core.h>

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

// Days from 1970-01-01 of a proleptic-Gregorian date, with years counted from March in eras of
// 400 years.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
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
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string now_rfc3339_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_rfc3339_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace orrery::quota
