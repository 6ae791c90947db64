/*
 * Tests version parsing, canonical rendering, precedence and the offer rule, then the UTC clock
 * helpers that format whole seconds and read stored check times back by position.
 */
#include <gtest/gtest.h>

#include "preferences/updater_clock.hpp"
#include "preferences/updater_version.hpp"

namespace orrery::preferences {
namespace {

TEST(SemVer, ParsesAndRendersCanonically) {
  // A leading lowercase v is dropped when rendering; pre-release and build parts are kept as
  // written.
  const std::pair<const char*, const char*> valid[] = {
      {"1.0.68", "1.0.68"},
      {"v1.0.69", "1.0.69"},
      {"2.0.0-rc.1", "2.0.0-rc.1"},
      {"1.0.68+build.5", "1.0.68+build.5"},
      {"1.2.3-alpha-1.0+sha.9f", "1.2.3-alpha-1.0+sha.9f"},
  };
  for (const auto& [text, canonical] : valid) {
    const auto version = parse_semver(text);
    ASSERT_TRUE(version) << text << ": " << version.error();
    EXPECT_EQ(to_string(*version), canonical);
  }
  // Rejected: too few or too many components, leading zeros, empty pre-release or build parts, an
  // empty identifier, an uppercase V, surrounding spaces, and a major number too large to fit.
  for (const char* text :
       {"", "1.0", "1.0.68.1", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
        "V1.0.0", " 1.0.0", "1.0.0 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Numeric identifiers compare as numbers (beta.2 before beta.11), a pre-release sorts before its
  // release, a shorter identifier list with an equal prefix sorts first, and numeric sorts before
  // alphanumeric.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.68",
                             "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = parse_semver(ascending[i]);
    const auto higher = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(compare_precedence(*lower, *higher) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_precedence(*higher, *lower) > 0);
  }
  // Build metadata does not affect precedence.
  EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
}

TEST(SemVer, OfferRuleWithAndWithoutDowngrades) {
  const auto running = *parse_semver("1.0.68");
  struct Case {
    const char* offered;
    bool with_downgrades;
    bool without_downgrades;
  };
  // With downgrades, any version other than the running one is offered, even one that differs only
  // by build metadata. Without downgrades, only strictly higher precedence counts, so 2.0.0-beta
  // is offered but 1.0.68-rc.1 is not.
  const Case cases[] = {
      {"1.0.67", true, false}, {"1.0.68", false, false},        {"v1.0.68", false, false},
      {"1.0.69", true, true},  {"1.0.68+build.2", true, false}, {"1.0.68-rc.1", true, false},
      {"0.9.0", true, false},  {"2.0.0-beta", true, true},
  };
  for (const auto& c : cases) {
    const auto offered = *parse_semver(c.offered);
    EXPECT_EQ(is_offered(running, offered, true), c.with_downgrades) << c.offered;
    EXPECT_EQ(is_offered(running, offered, false), c.without_downgrades) << c.offered;
  }
}

TEST(UpdateClock, FormatsWholeUtcSeconds) {
  using namespace std::chrono;
  // The 999 ms are dropped, so formatting shows 09:30:00.
  const auto instant =
      sys_days(year(2025) / March / 1) + hours(9) + minutes(30) + seconds(0) + milliseconds(999);
  EXPECT_EQ(format_utc_seconds(unix_seconds(instant)), "2025-03-01T09:30:00Z");
  // Times before the epoch clamp to zero.
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(format_utc_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_seconds(951'782'400), "2000-02-29T00:00:00Z");
}

TEST(UpdateClock, ReadsStoredCheckTimesByPosition) {
  const std::int64_t reference = 1'740'821'400;  // 2025-03-01T09:30:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // A T or a space separator both work. The fraction and the +02:00 offset are ignored, so that
  // case still reads as the reference. Fields sit at fixed positions, so a one-digit month, a
  // short seconds field or a signed seconds field fails.
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", reference},          {"2025-03-01 09:30:00", reference},
      {"2025-03-01T09:30:00.123+02:00", reference}, {"2025-3-1T09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:0", std::nullopt},         {"2025-03-01T09:30:-1Z", std::nullopt},
      {"2025-03-01T09:30:+Z", std::nullopt},        {"2025-0\xc3\xa9-01T09:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_last_checked_at(c.text), c.expected) << c.text;
  }
  // A leading plus is allowed; month 13 is not range-checked (it counts on into the next year).
  EXPECT_EQ(parse_last_checked_at("2025-+3-01T09:30:00Z"), reference);
  EXPECT_EQ(parse_last_checked_at("2024-13-01T09:30:00Z"),
            parse_last_checked_at("2025-01-01T09:30:00Z"));
  // Round trip for the last second of the day, reference + 86399.
  const auto formatted = format_utc_seconds(static_cast<std::uint64_t>(reference) + 86'399);
  EXPECT_EQ(parse_last_checked_at(formatted), reference + 86'399);
}

}  // namespace
}  // namespace orrery::preferences
