/*
 * Converts between RFC 3339 text and milliseconds since 1970. read_fields checks the fixed layout
 * and collects the raw fields into a Reading. parse_rfc3339_ms turns those fields into
 * milliseconds with overflow checks, while rfc3339_fields_in_range applies the range checks that
 * parsing skips. format_rfc3339_ms and now_rfc3339_ms write the UTC form with three fraction
 * digits.
 */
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
  // A plus sign is accepted in any field, a minus only with allow_minus, and a sign with no digits
  // fails. Callers pass at most four characters, so value cannot overflow.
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
  // Fails when fewer than two characters remain at `at`, so no field is read past the end of the
  // text.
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

namespace {

// The fields of a timestamp as written, before any arithmetic.
struct Reading {
  std::int64_t year, month, day, hour, minute, second, millis;
  std::int64_t offset_hours = 0;
  std::int64_t offset_minutes = 0;
  bool offset_negative = false;
};

std::optional<Reading> read_fields(std::string_view text) {
  // Twenty bytes is the shortest form: nineteen for the date and time plus a 'Z'.
  if (text.size() < 20) {
    return std::nullopt;
  }
  // The year's four bytes include any sign, so "-001" reads as -1 and "+999" as 999.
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
  Reading out{*year, *month, *day, *hour, *minute, *second, 0};

  // With no fraction, the zone designator sits at byte 19.
  std::size_t zone = 19;
  if (text[19] == '.') {
    std::size_t end = 20;
    while (end < text.size() && is_digit(text[end])) {
      ++end;
    }
    const auto fraction = text.substr(20, end - 20);
    // Only the first three fraction digits count, padded with zeros: ".5" gives 500 and ".123456"
    // gives 123; a bare "." gives 0.
    for (std::size_t i = 0; i < 3; ++i) {
      out.millis = out.millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    zone = end;
  }
  if (zone >= text.size()) {
    return std::nullopt;
  }

  const char designator = text[zone];
  if (designator == '+' || designator == '-') {
    const auto hours = two_digits(text, zone + 1);
    // The colon in the offset is optional: "+05:30" and "+0530" both read as 5 h 30 min.
    std::size_t minutes_at = zone + 3;
    if (minutes_at < text.size() && text[minutes_at] == ':') {
      ++minutes_at;
    }
    const auto minutes = two_digits(text, minutes_at);
    if (!hours || !minutes) {
      return std::nullopt;
    }
    out.offset_hours = *hours;
    out.offset_minutes = *minutes;
    out.offset_negative = designator == '-';
  } else if (designator != 'Z') {
    return std::nullopt;
  }
  return out;
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1..12; rfc3339_fields_in_range checks the month first, and the && keeps this
  // call from running otherwise.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  const auto fields = read_fields(text);
  if (!fields) {
    return std::nullopt;
  }
  // Subtracted below to reach UTC: 10:00+02:00 becomes 08:00Z.
  std::int64_t offset_ms = (fields->offset_hours * 3600 + fields->offset_minutes * 60) * 1000;
  if (fields->offset_negative) {
    offset_ms = -offset_ms;
  }
  const std::int64_t days = days_from_civil(fields->year, fields->month, fields->day);
  std::int64_t result = 0;
  std::int64_t day_ms = 0;
  const std::int64_t seconds = fields->hour * 3600 + fields->minute * 60 + fields->second;
  // Each step is checked, so an overflow gives nothing instead of a wrapped value.
  if (!mul(days, 86'400'000, day_ms) || !add(day_ms, seconds * 1000, result) ||
      !add(result, fields->millis, result) || !add(result, -offset_ms, result)) {
    return std::nullopt;
  }
  return result;
}

bool rfc3339_fields_in_range(std::string_view text) {
  const auto f = read_fields(text);
  // A second of 60 allows a leap second. No field can be negative except the year, because
  // two_digits never accepts a minus.
  return f && f->month >= 1 && f->month <= 12 && f->day >= 1 &&
         f->day <= days_in_month(f->year, f->month) && f->hour <= 23 && f->minute <= 59 &&
         f->second <= 60 && f->offset_hours <= 23 && f->offset_minutes <= 59;
}

std::string format_rfc3339_ms(std::int64_t ms) {
  // Clamping to the epoch keeps the division and remainder below non-negative.
  if (ms < 0) {
    ms = 0;
  }
  // For example, 90'061'001 ms is day 1 plus 3'661'001 ms, which is written as
  // 1970-01-02T01:01:01.001Z.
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
