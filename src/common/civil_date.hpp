#pragma once

// Proleptic Gregorian dates as day counts from 1970-01-01, for the UTC timestamps the program
// reads and writes. No time zone database: every stored time is UTC or carries its offset.

#include <cstdint>

namespace orrery {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Days from 1970-01-01 (negative before). Fields are not range-checked: the lenient readers
// that pass out-of-range months or days get a count, not an error.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

CivilDate civil_from_days(std::int64_t days);

}  // namespace orrery
