/*
 * Pins down the timestamp helpers the quota code uses. The parser takes a fixed-width date and
 * time with a T or a space between them, an optional fraction of any length, and a Z or signed
 * hh:mm or hhmm zone, ignoring anything after the zone. It yields epoch milliseconds or nothing.
 * The parser does not range-check fields; they go straight into the arithmetic, while
 * rfc3339_fields_in_range answers separately whether every field names a real instant. Formatting
 * writes three fraction digits and Z, and is checked to round-trip through the parser.
 */
#include "quota/timestamp.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orrery::quota {
namespace {

// 2024-03-01T12:00:00Z
constexpr std::int64_t noon = 1'709'294'400'000;

// Offsets are subtracted to reach UTC: 13:30 at +01:30 and 10:30 at -01:30 both give noon. A bare
// dot or seven fraction digits change nothing.
TEST(Rfc3339, OneInstantInEveryAcceptedForm) {
  for (const char* text : {
           "2024-03-01T12:00:00Z",
           "2024-03-01 12:00:00Z",
           "2024-03-01T12:00:00.000Z",
           "2024-03-01T12:00:00.Z",
           "2024-03-01T12:00:00.0000000Z",
           "2024-03-01T13:30:00+01:30",
           "2024-03-01T13:30:00+0130",
           "2024-03-01T10:30:00-01:30",
           "2024-03-01T12:00:00Zanything after the zone",
       }) {
    EXPECT_EQ(parse_rfc3339_ms(text), noon) << text;
  }
  // The year is a signed four-character number.
  EXPECT_EQ(parse_rfc3339_ms("+024-03-01T12:00:00Z"), parse_rfc3339_ms("0024-03-01T12:00:00Z"));
  // Year -001 reads as minus one, so it comes before year 0000.
  EXPECT_LT(*parse_rfc3339_ms("-001-03-01T12:00:00Z"), *parse_rfc3339_ms("0000-03-01T12:00:00Z"));
}

// Fraction digits past the third are dropped, not rounded: .123456 gives 123 ms. One millisecond
// before the epoch gives -1.
TEST(Rfc3339, FractionsGiveMilliseconds) {
  EXPECT_EQ(parse_rfc3339_ms("2024-03-01T12:00:00.5Z"), noon + 500);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-01T12:00:00.123456Z"), noon + 123);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00.001Z"), 1);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.999Z"), -1);
}

TEST(Rfc3339, FieldsOutOfRangeGoIntoTheArithmetic) {
  // Month 13 of 2023 is January 2024; day 40 of February is March 11th.
  EXPECT_EQ(parse_rfc3339_ms("2023-13-01T00:00:00Z"), parse_rfc3339_ms("2024-01-01T00:00:00Z"));
  EXPECT_EQ(parse_rfc3339_ms("2024-02-40T00:00:00Z"), parse_rfc3339_ms("2024-03-11T00:00:00Z"));
  // An hour written +1 is read as 1.
  EXPECT_EQ(parse_rfc3339_ms("2024-03-01T+1:00:00Z"), parse_rfc3339_ms("2024-03-01T01:00:00Z"));
}

// Accepted: leap days in leap years, a second of 60, offsets up to 23:59, a space separator, and
// +1 as an hour.
TEST(Rfc3339, FieldsInRangeNameARealInstant) {
  for (const char* text :
       {"2024-02-29T23:59:59Z", "2000-02-29T00:00:00.5+23:59", "2023-12-31T23:59:60-00:00",
        "1970-01-01 00:00:00Z", "2024-03-01T+1:00:00Z"}) {
    EXPECT_TRUE(rfc3339_fields_in_range(text)) << text;
  }
  // Rejected: leap days outside leap years, including a century year, day 31 of a 30-day month,
  // zero months or days, hour 24, minute 60, second 61, offsets of 24 hours or 60 minutes, and a
  // text without a zone.
  for (const char* text : {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                           "2024-00-10T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-00T00:00:00Z",
                           "2024-03-01T24:00:00Z", "2024-03-01T23:60:00Z", "2024-03-01T23:59:61Z",
                           "2024-03-01T12:00:00+24:00", "2024-03-01T12:00:00-00:60",
                           "2026-13-45T99:99:99Z", "2024-03-01T12:00:00"}) {
    EXPECT_FALSE(rfc3339_fields_in_range(text)) << text;
  }
}

// Shape is checked before any arithmetic: a 20-byte minimum, exact separators, upper-case T and Z,
// a complete offset, and digits in the two-digit fields.
TEST(Rfc3339, MalformedTextsFail) {
  for (const char* text : {
           "2024-03-01T12:00:00",       // no zone
           "2024-03-01T12:00:00.123",   // no zone after the fraction
           "2024-03-01T12:00:0Z",       // shorter than 20 bytes
           "2024-03-01t12:00:00Z",      // lower-case separator
           "2024/03/01T12:00:00Z",      // wrong date separator
           "2024-03-01T12-00:00Z",      // wrong time separator
           "2024-03-01T12:00:00z",      // lower-case zone
           "2024-03-01T12:00:00+01",    // offset without minutes
           "2024-03-01T12:00:00+01:3",  // offset minutes cut short
           "2024-03-01T12:00:00 Z",     // blank before the zone
           "20a4-03-01T12:00:00Z",      // letter in the year
           "2024-0a-01T12:00:00Z",      // letter in the month
           "2024--1-01T12:00:00Z",      // a minus is not read in a two-digit field
           "",
       }) {
    // Each of these yields nothing rather than a partial value.
    EXPECT_FALSE(parse_rfc3339_ms(text).has_value()) << text;
  }
}

TEST(Rfc3339, FormatsMillisecondsAndRoundTrips) {
  EXPECT_EQ(format_rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  // A negative input formats as the epoch itself, so the round trips below use only non-negative
  // values.
  EXPECT_EQ(format_rfc3339_ms(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_ms(noon + 7), "2024-03-01T12:00:00.007Z");
  // The formatter must land on a leap day correctly.
  EXPECT_EQ(format_rfc3339_ms(951'782'400'000), "2000-02-29T00:00:00.000Z");
  for (const std::int64_t ms : {std::int64_t{0}, noon, std::int64_t{253'402'300'799'999}}) {
    EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_ms(ms)), ms);
  }
}

// now_rfc3339_ms is zero-padded to the fixed shape. The 2000 ms bound allows for time passing
// between its clock read and the one below.
TEST(Rfc3339, NowHasTheFixedShapeAndIsCurrent) {
  const auto now = now_rfc3339_ms();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << now;
  const auto parsed = parse_rfc3339_ms(now);
  ASSERT_TRUE(parsed.has_value());
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(system - *parsed), 2000);
}

}  // namespace
}  // namespace orrery::quota
