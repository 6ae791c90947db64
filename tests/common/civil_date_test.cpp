/*
 * Tests days_from_civil and civil_from_days in both directions. A table of dates at the edges of
 * the leap-year rules, including a negative year, must map to fixed day numbers and back. A walk
 * over four centuries checks that each day number maps back to itself and is the next day or the
 * first of the next month.
 */
#include "common/civil_date.hpp"

#include <gtest/gtest.h>

namespace orrery {
namespace {

struct DateCase {
  std::int64_t year;
  unsigned month;
  unsigned day;
  std::int64_t days;
};

// Leap rules at their edges: every fourth year, not centuries, but every fourth century.
constexpr DateCase kDates[] = {
    {1970, 1, 1, 0},       {1969, 12, 31, -1},    {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
    {2024, 12, 31, 20088}, {2100, 2, 28, 47540},  {2100, 3, 1, 47541},  {1900, 3, 1, -25508},
    {1600, 1, 1, -135140}, {-1, 12, 31, -719529},
};

TEST(CivilDate, DaysAndDatesRoundTripAcrossLeapRules) {
  for (const auto& c : kDates) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

// The walk covers 146097 consecutive day numbers, and each date must follow the previous one by a
// single day or start the next month or year.
TEST(CivilDate, EveryDayOfFourCenturiesFollowsTheOneBefore) {
  CivilDate previous = civil_from_days(days_from_civil(1899, 12, 31));
  for (std::int64_t d = days_from_civil(1900, 1, 1); d < days_from_civil(2300, 1, 1); ++d) {
    const CivilDate date = civil_from_days(d);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
    const bool next_day =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    const bool next_month =
        date.day == 1 &&
        ((date.year == previous.year && date.month == previous.month + 1) ||
         (date.year == previous.year + 1 && date.month == 1 && previous.month == 12));
    ASSERT_TRUE(next_day || next_month) << date.year << "-" << date.month << "-" << date.day;
    previous = date;
  }
}

}  // namespace
}  // namespace orrery
