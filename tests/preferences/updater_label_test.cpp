/*
 * Runs check_signed_label over a table of labels and offered versions: a label passes when the
 * version tokens it contains are exactly the offered version, in any of several accepted spellings
 * around it. Otherwise it fails with one of two messages: one naming the first conflicting token,
 * one saying the label names no version. In the echoed token, each byte outside printable ASCII is
 * shown as '?', so a character of three UTF-8 bytes appears as three question marks and each
 * single stray byte as one.
 */
#include "preferences/updater_label.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orrery::preferences {
namespace {

// Expected message when no version-like token is found at all.
constexpr const char* no_version = "signature: the package's signed label names no version";

// Builds the expected refusal for a label whose token differs from the offered version; offered
// defaults to 1.0.69 because most cases offer that.
std::string signed_as(const std::string& version, const std::string& offered = "1.0.69") {
  return "signature: the package is signed as version " + version + ", but the manifest offers " +
         offered;
}

// Labels as release hosts and hand-made signatures spell them; an empty expectation installs.
TEST(SignedLabel, OnlyALabelNamingExactlyTheOfferedVersionPasses) {
  // An empty error means the label must pass; otherwise the check must fail with exactly this
  // text.
  struct Case {
    std::string label;
    std::string offered;
    std::string error;
  };
  // Kept in a variable because it is joined into a label by string concatenation rather than
  // written inside a literal.
  const std::string nbsp = "\u00a0";
  const Case cases[] = {
      // The release procedure's spelling and neighbours that leave the version as it is.
      {"orrery-desktop 1.0.69", "1.0.69", ""},
      {"orrery-desktop 1.0.69\ttimestamp:1765700000", "1.0.69", ""},
      {"Orrery-Desktop v1.0.69", "1.0.69", ""},
      {"orrery-desktop 1.0.69.", "1.0.69", ""},
      {"orrery-desktop (1.0.69) built 2026-12-01 for x86_64", "1.0.69", ""},
      {"orrery-desktop@1.0.69 orrery-desktop/1.0.69 \"1.0.69\"", "1.0.69", ""},
      {"timestamp:1700000000\tfile:orrery-desktop-1.0.69\thashed", "1.0.69", ""},
      {"orrery-desktop 1.0.69-beta.1+build.7", "1.0.69-beta.1+build.7", ""},
      {"orrery\u2010desktop 1.0.69", "1.0.69", ""},
      // An older release under any spelling of the name or the joint.
      {"orrery-desktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery-desktop@1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery-desktop/1.0.50", "1.0.69", signed_as("1.0.50")},
      {"=1.0.50", "1.0.69", signed_as("1.0.50")},
      {"(1.0.50)", "1.0.69", signed_as("1.0.50")},
      {"\"1.0.50\"", "1.0.69", signed_as("1.0.50")},
      {"v.1.0.50", "1.0.69", signed_as("1.0.50")},
      {"release-1.0.50", "1.0.69", signed_as("1.0.50")},
      {"version:1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery\u2010desktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery\u2013desktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery" + nbsp + "desktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"OrreryDesktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery.desktop 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery-desktop 1.0.69 and 1.0.50", "1.0.69", signed_as("1.0.50")},
      {"orrery-desktop 1.0.50 and 1.0.69", "1.0.69", signed_as("1.0.50")},
      {"timestamp:1700000000\tfile:orrery-desktop-1.0.50\thashed", "1.0.69", signed_as("1.0.50")},
      // Tokens that hold the offered version but are more than it.
      {"orrery-desktop 1.0.69.1", "1.0.69", signed_as("1.0.69.1")},
      {"orrery-desktop 01.0.69", "1.0.69", signed_as("01.0.69")},
      {"orrery-desktop 11.0.69", "1.0.69", signed_as("11.0.69")},
      {"orrery-desktop 1.0.690", "1.0.69", signed_as("1.0.690")},
      {"orrery-desktop 1.0.69-rc1", "1.0.69", signed_as("1.0.69-rc1")},
      {"orrery-desktop 1.0.69rc1", "1.0.69", signed_as("1.0.69rc1")},
      {"orrery-desktop 1.0.69+build.5", "1.0.69", signed_as("1.0.69+build.5")},
      {"orrery-desktop 1.0.69_1", "1.0.69", signed_as("1.0.69_1")},
      {"orrery-desktop 1.0.69-1.0.50", "1.0.69", signed_as("1.0.69-1.0.50")},
      {"orrery-desktop 1.0.69.AppImage", "1.0.69", signed_as("1.0.69.AppImage")},
      {"orrery-desktop 1.0.69-beta.1", "1.0.69-beta.2",
       signed_as("1.0.69-beta.1", "1.0.69-beta.2")},
      {"orrery-desktop 1.0", "1.0.69", signed_as("1.0")},
      {"orrery-desktop 1..0.69", "1.0.69", signed_as("1..0.69")},
      // Other scripts' digits and dots, and characters hidden next to the version.
      {"orrery-desktop \uff11.\uff10.\uff15\uff10", "1.0.69", signed_as("???.???.??????")},
      {"orrery-desktop 1.0.69 \uff11\uff0e\uff10\uff0e\uff15\uff10", "1.0.69",
       signed_as("??????????????????")},
      {"orrery-desktop \u0661.\u0660.\u0665\u0660", "1.0.69", signed_as("??.??.????")},
      {"orrery-desktop 1.0.69 \U0001d7cf.\U0001d7ce.\U0001d7d3\U0001d7ce", "1.0.69",
       signed_as("????.????.????????")},
      {"orrery-desktop \uff111.0.69", "1.0.69", signed_as("???1.0.69")},
      {"orrery-desktop " + nbsp + "1.0.69", "1.0.69", signed_as("??1.0.69")},
      {"orrery-desktop 1.0.69\u20111", "1.0.69", signed_as("1.0.69???1")},
      {"orrery-desktop 1.0.69\u200b.1", "1.0.69", signed_as("1.0.69???.1")},
      {"orrery-desktop 1.0.6\u2079", "1.0.69", signed_as("1.0.6???")},
      {std::string("orrery-desktop 1.0.69 \xff.\xfe"), "1.0.69", signed_as("?.?")},
      // Labels that name no version at all.
      {"", "1.0.69", no_version},
      {"orrery-desktop", "1.0.69", no_version},
      {"timestamp:1765700000\tfile:orrery-desktop\thashed", "1.0.69", no_version},
      {"timestamp:1765700000\tfile:orrery-desktop-linux-x86_64\thashed\tbuild 7", "1.0.69",
       no_version},
      {"nightly build of the shell", "1.0.69", no_version},
      {"orrery-desktop 69", "1.0.69", no_version},
      {"orrery-desktop 1. 0. 69", "1.0.69", no_version},
      {"orrery-desktop built 2026-12-01 12:30:00", "1.0.69", no_version},
  };
  // SCOPED_TRACE prints the label with any failure, so a broken case in this long table can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto checked = check_signed_label(c.label, c.offered);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT rather than EXPECT, because error() is read next and only exists when the check
      // failed.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace orrery::preferences
