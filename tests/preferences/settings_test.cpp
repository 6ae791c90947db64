/*
 * Tests the settings record's JSON form and its file text. settings_file_text writes a fixed
 * two-space layout. deserialize_settings reads a parsed document back, taking defaults, naming the
 * failing record in errors and dropping unknown members. append_json and append_json_string format
 * nested values, strings and numbers. The SettingsDocument fixture pins HOME and unsets
 * USERPROFILE so the default project folder is predictable, and SettingsPaths checks which
 * environment variables decide the settings path and project folder.
 */
#include "preferences/settings.hpp"

#include <gtest/gtest.h>

#include "preferences/settings_json_writer.hpp"
#include "support/test_support.hpp"

namespace orrery::preferences {
namespace {

using nlohmann::json;
using test::ScopedEnv;

class SettingsDocument : public ::testing::Test {
 protected:
  ScopedEnv home{"HOME", "/home/tester"};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
};

// Reports a read error through gtest and returns an empty Settings, so the test still runs its own
// checks.
Settings read(const std::string& text) {
  auto settings = deserialize_settings(json::parse(text));
  EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
  return settings.ok() ? std::move(*settings) : Settings{};
}

// Expected text for default_settings with HOME at /home/tester: fixed section order, two-space
// indentation and no line break after the closing brace.
constexpr const char* default_text =
    "{\n"
    "  \"version\": 1,\n"
    "  \"general\": {\n"
    "    \"theme\": \"system\",\n"
    "    \"language\": \"auto\",\n"
    "    \"launch_at_login\": false,\n"
    "    \"default_project_folder\": \"/home/tester/RiverUzeraro\"\n"
    "  },\n"
    "  \"updates\": {\n"
    "    \"channel\": \"stable\",\n"
    "    \"auto_check\": true,\n"
    "    \"skipped_version\": null,\n"
    "    \"last_checked_at\": null\n"
    "  },\n"
    "  \"privacy\": {\n"
    "    \"telemetry_enabled\": false,\n"
    "    \"crash_reporting_enabled\": false\n"
    "  },\n"
    "  \"advanced\": {\n"
    "    \"log_level\": \"info\"\n"
    "  },\n"
    "  \"loom\": {\n"
    "    \"lifecycleDefault\": \"ask\"\n"
    "  }\n"
    "}";

TEST_F(SettingsDocument, DefaultsAreWrittenAsTwentyFiveLinesWithoutFinalLineBreak) {
  const auto text = settings_file_text(default_settings());
  EXPECT_EQ(text, default_text);
  // 24 line breaks separate 25 lines, and no carriage return is used.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Text written from a record with a null folder, set optionals and a nested extra member reads
// back to a record that writes the same text.
TEST_F(SettingsDocument, WrittenTextReadsBackToTheSameText) {
  auto settings = default_settings();
  settings.general.theme = "dark";
  settings.general.default_project_folder = std::nullopt;
  settings.updates.skipped_version = "1.2.3";
  settings.updates.last_checked_at = "2025-03-01T09:30:00Z";
  settings.privacy.crash_reporting_enabled = true;
  settings.loom.lifecycle_default = "run-alongside";
  settings.extra["later"] = json::parse(R"({"x": [1, 2.5, null, "s"], "y": {}})");
  const auto text = settings_file_text(settings);
  const auto again = read(text);
  EXPECT_EQ(settings_file_text(again), text);
  EXPECT_EQ(again.general.default_project_folder, std::nullopt);
  EXPECT_EQ(again.loom.lifecycle_default, "run-alongside");
}

// An unknown top-level member is kept in extra and written after loom. Its keys come out sorted
// and an empty array stays [].
TEST_F(SettingsDocument, ExtraMembersAreWrittenAfterLoomWithSortedKeysAndEmptyArray) {
  const auto settings = read(R"({"version": 1, "zeta": {"b": 1, "a": []}})");
  const std::string tail =
      "  \"loom\": {\n"
      "    \"lifecycleDefault\": \"ask\"\n"
      "  },\n"
      "  \"zeta\": {\n"
      "    \"a\": [],\n"
      "    \"b\": 1\n"
      "  }\n"
      "}";
  const auto text = settings_file_text(settings);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(SettingsDocument, NestedValuesKeepTheLayoutAtTheirDepth) {
  std::string out;
  // At depth 1, items are indented four spaces and the closing bracket two, two spaces per level.
  // Object keys sort bytewise, so B comes before k, and empty containers stay on one line.
  append_json(out, json::parse(R"([1, "x", {"k": true, "B": {}}, []])"), 1);
  EXPECT_EQ(out,
            "[\n"
            "    1,\n"
            "    \"x\",\n"
            "    {\n"
            "      \"B\": {},\n"
            "      \"k\": true\n"
            "    },\n"
            "    []\n"
            "  ]");
}

TEST_F(SettingsDocument, StringsUseOnlyTheRequiredEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"say \"hi\"\there", R"("say \"hi\"\there")"},
      {"caf\xC3\xA9 / \xE2\x9C\x93", "\"caf\xC3\xA9 / \xE2\x9C\x93\""},
      {"back\\slash\nline\r\b\f", R"("back\\slash\nline\r\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.text;
  }
}

// Integers are written exactly, up to the uint64 maximum and the int64 minimum. Floats with no
// fraction keep .0 so they read back as floats, and other floats use the shortest text that reads
// back to the same double.
TEST_F(SettingsDocument, NumbersAreExactIntegersOrShortestRoundTrip) {
  std::string out;
  append_json(out,
              json::parse("[0.1, 1.0, 100.0, 1e300, 2.5e-8, -3, 18446744073709551615, "
                          "-9223372036854775808, 0.30000000000000004]"),
              0);
  EXPECT_EQ(out,
            "[\n  0.1,\n  1.0,\n  100.0,\n  1e300,\n  2.5e-8,\n  -3,\n"
            "  18446744073709551615,\n  -9223372036854775808,\n  0.30000000000000004\n]");
  const auto back = json::parse(out);
  EXPECT_EQ(back[1].type(), json::value_t::number_float);
  EXPECT_EQ(back[8].get<double>(), 0.30000000000000004);
}

// The exponent is written as short as it reads back: no plus sign, no leading zeros.
TEST_F(SettingsDocument, NumbersWithAnExponentAreWrittenWithoutPlusSignOrLeadingZeros) {
  struct Case {
    double number;
    const char* written;
  };
  const Case cases[] = {
      {1e300, "1e300"},   {2.5e-8, "2.5e-8"},
      {1e-7, "1e-7"},     {-1.5e-300, "-1.5e-300"},
      {1e21, "1e21"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {1.25e-5, "1.25e-5"},
      {0.001, "0.001"},   {-0.0, "-0.0"},
      {1e16, "1e16"},
  };
  // Each written text must parse back as a float with the very same value.
  for (const auto& c : cases) {
    std::string out;
    append_json(out, json(c.number), 0);
    EXPECT_EQ(out, c.written) << c.number;
    const auto back = json::parse(out);
    EXPECT_EQ(back.type(), json::value_t::number_float) << out;
    EXPECT_EQ(back.get<double>(), c.number) << out;
  }
}

// Each refusal message starts with the failing record's name and a colon. version must be a
// non-negative integer that fits in 32 bits, so a string, 1.0, -1 and 4294967296 are refused. A
// top-level array is refused as Settings.
TEST_F(SettingsDocument, ReadingRefusesWrongTypesAndNamesTheRecord) {
  struct Case {
    const char* document;
    const char* record;
  };
  const Case cases[] = {
      {R"({"version": 1, "general": null})", "GeneralSettings"},
      {R"({"version": 1, "general": 5})", "GeneralSettings"},
      {R"({"version": 1, "privacy": {"telemetry_enabled": "yes"}})", "PrivacySettings"},
      {R"({"version": 1, "general": {"theme": null}})", "GeneralSettings"},
      {R"({"version": 1, "updates": {"skipped_version": 5}})", "UpdateSettings"},
      {R"({"version": 1, "updates": ["beta", "yes"]})", "UpdateSettings"},
      {R"({"version": 1, "advanced": ["debug", "more"]})", "AdvancedSettings"},
      {R"({"version": 1, "loom": {"lifecycleDefault": 3}})", "LoomSettings"},
      {R"({"version": -1})", "Settings"},
      {R"({"version": "1"})", "Settings"},
      {R"({"version": 1.0})", "Settings"},
      {R"({"version": 4294967296})", "Settings"},
      {R"([1, 2])", "Settings"},
  };
  for (const auto& c : cases) {
    const auto settings = deserialize_settings(json::parse(c.document));
    ASSERT_FALSE(settings.ok()) << c.document;
    EXPECT_TRUE(settings.error().starts_with(std::string(c.record) + ":"))
        << c.document << " -> " << settings.error();
  }
}

// Missing members take defaults, and an array fills a section's members in order. Members a
// section does not know are dropped rather than kept in extra. lifecycleDefault takes any string
// when read, unlike a change by path, and 4294967295 is the largest version accepted.
TEST_F(SettingsDocument, ReadingAcceptsArraysDropsUnknownMembersAndTakesDefaults) {
  const auto settings = read(R"({
    "version": 4294967295,
    "general": ["dark", "de"],
    "updates": {"snoozedUntil": "2030-01-01", "channel": "beta", "skipped_version": null},
    "advanced": {"log_level": "debug", "logLevel": "trace"},
    "loom": {"lifecycleDefault": "sometimes"}
  })");
  EXPECT_EQ(settings.version, 4294967295u);
  EXPECT_EQ(settings.general.theme, "dark");
  EXPECT_EQ(settings.general.language, "de");
  EXPECT_FALSE(settings.general.launch_at_login);
  EXPECT_EQ(settings.general.default_project_folder, "/home/tester/RiverUzeraro");
  EXPECT_EQ(settings.updates.channel, "beta");
  EXPECT_TRUE(settings.updates.auto_check);
  EXPECT_FALSE(settings.privacy.telemetry_enabled);
  EXPECT_FALSE(settings.privacy.crash_reporting_enabled);
  EXPECT_EQ(settings.advanced.log_level, "debug");
  EXPECT_EQ(settings.loom.lifecycle_default, "sometimes");
  EXPECT_TRUE(settings.extra.empty());
  EXPECT_EQ(settings_file_text(settings).find("snoozedUntil"), std::string::npos);
}

TEST_F(SettingsDocument, CamelCaseKeysAreNotAliases) {
  // Only the snake_case file key is read, so launchAtLogin is dropped and the default false stays.
  const auto settings = read(R"({"version": 1, "general": {"launchAtLogin": true}})");
  EXPECT_FALSE(settings.general.launch_at_login);
}

TEST_F(SettingsDocument, DuplicateKeyTakesTheLast) {
  // With a repeated key the last value wins, both inside a section and among extra members.
  const auto settings =
      read(R"({"version": 1, "general": {"theme": "light", "theme": "dark"}, "x": 1, "x": 2})");
  EXPECT_EQ(settings.general.theme, "dark");
  EXPECT_EQ(settings.extra.at("x"), 2);
}

TEST_F(SettingsDocument, EmptyGeneralSectionTakesTheHomeAtReadingTime) {
  // The default folder comes from HOME as it is when the document is read, not as the fixture set
  // it.
  const ScopedEnv later_home("HOME", "/srv/other");
  const auto settings = read(R"({"version": 1, "general": {}})");
  EXPECT_EQ(settings.general.default_project_folder, "/srv/other/RiverUzeraro");
}

TEST_F(SettingsDocument, JsonFormHasTheFileMembersAndExtra) {
  auto settings = read(R"({"version": 1, "custom": {"k": [true]}})");
  const auto value = settings_to_json(settings);
  // Six fixed members plus the one extra make seven, and the file text parses back to the same
  // value.
  EXPECT_EQ(value.size(), 7u);
  EXPECT_EQ(value["general"]["default_project_folder"], "/home/tester/RiverUzeraro");
  EXPECT_EQ(value["updates"]["skipped_version"], nullptr);
  EXPECT_EQ(value["loom"]["lifecycleDefault"], "ask");
  EXPECT_EQ(value["custom"], json::parse(R"({"k": [true]})"));
  EXPECT_EQ(json::parse(settings_file_text(settings)), value);
}

// The settings file goes under .orrery in the first of HOME, USERPROFILE and TMPDIR. The project
// folder follows the same home, but has no temporary fallback.
TEST(SettingsPaths, FollowHomeThenUserProfileThenTemporaryFolder) {
  const ScopedEnv tmp("TMPDIR", "/var/tmp/orrery-t");
  {
    // An empty HOME counts as unset rather than naming the folder the program started in.
    const ScopedEnv home("HOME", "");
    const ScopedEnv profile("USERPROFILE", "/users/e");
    EXPECT_EQ(settings_path(), std::filesystem::path("/users/e/.orrery/settings.json"));
    EXPECT_EQ(default_project_folder(), "/users/e/RiverUzeraro");
  }
  {
    const ScopedEnv home("HOME", "");
    const ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(settings_path(), std::filesystem::path("/var/tmp/orrery-t/.orrery/settings.json"));
  }
  {
    const ScopedEnv home("HOME", std::nullopt);
    const ScopedEnv profile("USERPROFILE", "/users/p");
    EXPECT_EQ(settings_path(), std::filesystem::path("/users/p/.orrery/settings.json"));
    EXPECT_EQ(default_project_folder(), "/users/p/RiverUzeraro");
  }
  {
    const ScopedEnv home("HOME", std::nullopt);
    const ScopedEnv profile("USERPROFILE", std::nullopt);
    // With neither variable set there is no home and no default folder, yet the settings path
    // still falls back to TMPDIR.
    EXPECT_EQ(home_dir(), std::nullopt);
    EXPECT_EQ(settings_path(), std::filesystem::path("/var/tmp/orrery-t/.orrery/settings.json"));
    EXPECT_EQ(default_project_folder(), std::nullopt);
    EXPECT_EQ(default_settings().general.default_project_folder, std::nullopt);
  }
  {
    // An invalid byte in HOME becomes U+FFFD in the folder text.
    const ScopedEnv home("HOME", "/home/\xFFuser");
    EXPECT_EQ(default_project_folder(), "/home/\xEF\xBF\xBDuser/RiverUzeraro");
  }
}

}  // namespace
}  // namespace orrery::preferences
