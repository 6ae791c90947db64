/*
 * Tests load_settings and its helpers: how a settings file is read, what makes it unusable, and
 * how unusable files are moved aside under settings.json.corrupt.<stamp> names, with older copies
 * pruned. Each test runs in the SettingsHome fixture, so HOME and the log point at temporary
 * folders and the log can be searched for the exact warning. Stamps come from compact_utc_stamp,
 * and because the load reads the clock itself, the tests accept the stamp of the current second or
 * the next. The last tests cover same_path and the replacement of legacy default project folders.
 */
#include "preferences/settings_load.hpp"

#include <gtest/gtest.h>

#include "preferences/settings_fixture.hpp"
#include "preferences/settings_json_writer.hpp"
#include "preferences/settings_store.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono;
using test::read_file;
using test::write_file;

// Every warning the load writes starts with this target and level.
constexpr std::string_view warn_prefix = "[orrery_desktop_lib::preferences::settings][WARN] ";

class SettingsLoad : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(env.settings_dir()); }
  test::SettingsHome env;
};

TEST_F(SettingsLoad, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  // The folder is removed as well, so the test can show that a load does not create it.
  std::filesystem::remove_all(env.settings_dir());
  const auto settings = load_settings();
  EXPECT_EQ(settings_file_text(settings), settings_file_text(default_settings()));
  EXPECT_EQ(env.log(), "");
  EXPECT_FALSE(std::filesystem::exists(env.settings_dir()));
}

TEST_F(SettingsLoad, ValidFileIsReadAndLeftInPlace) {
  write_file(env.settings_file(), R"({"version": 1, "general": {"theme": "dark"}, "k": [1]})");
  const auto settings = load_settings();
  EXPECT_EQ(settings.general.theme, "dark");
  // Unknown members are kept in extra with their JSON values.
  EXPECT_EQ(settings.extra.at("k"), nlohmann::json::parse("[1]"));
  EXPECT_EQ(env.count_files("settings.json"), 1);
  EXPECT_EQ(env.log(), "");
}

TEST_F(SettingsLoad, AByteOrderMarkAsEditorsWriteItIsReadPastAndNotWrittenBack) {
  const std::string text = R"({"version": 1, "general": {"theme": "dark"}})";
  write_file(env.settings_file(), "\xEF\xBB\xBF" + text);
  const auto loaded = load_settings_file(env.settings_file());
  EXPECT_TRUE(loaded.writable);
  EXPECT_EQ(loaded.settings.general.theme, "dark");
  EXPECT_EQ(env.count_files("settings.json"), 1);
  EXPECT_EQ(env.log(), "");
  // The write goes out from the loaded settings, and its text starts with the brace, so the mark
  // is not written back.
  ASSERT_FALSE(write_settings_file(env.settings_file(), loaded.settings));
  const auto written = read_file(env.settings_file());
  EXPECT_TRUE(written.starts_with("{")) << written;
  EXPECT_EQ(load_settings().general.theme, "dark");
}

TEST_F(SettingsLoad, OnlyTheNewestMovedAsideCopiesAreKept) {
  const auto dir = env.settings_dir();
  // Older copies; of two same-second siblings, "-10" is the later one although it sorts first as
  // text, and only one of them stays.
  const char* const older[] = {"20250101-000000",    "20250103-000000", "20250103-000000-2",
                               "20250103-000000-10", "20250104-000000", "20250105-000000",
                               "20250106-000000"};
  for (const char* stamp : older) {
    write_file(dir / (std::string("settings.json.corrupt.") + stamp), stamp);
  }
  // A suffix that is not a stamp, and a .bak. file, are both outside the pruning.
  write_file(dir / "settings.json.corrupt.notes", "not a copy");
  write_file(dir / "settings.json.bak.20250101-000000", "a reset's backup");
  write_file(env.settings_file(), "garbage");
  // garbage does not parse, so this load moves the file aside, and that move is what triggers the
  // pruning.
  EXPECT_EQ(load_settings().general.theme, "system");
  // Five copies stay: the one just made and the four newest before it.
  EXPECT_EQ(env.count_files("settings.json.corrupt.2"), 5);
  for (const char* gone : {"20250101-000000", "20250103-000000", "20250103-000000-2"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string("settings.json.corrupt.") + gone)))
        << gone;
  }
  for (const char* kept :
       {"20250103-000000-10", "20250104-000000", "20250105-000000", "20250106-000000"}) {
    EXPECT_EQ(read_file(dir / (std::string("settings.json.corrupt.") + kept)), kept);
  }
  EXPECT_EQ(read_file(dir / "settings.json.corrupt.notes"), "not a copy");
  EXPECT_EQ(read_file(dir / "settings.json.bak.20250101-000000"), "a reset's backup");
}

TEST_F(SettingsLoad, UnusableFilesAreMovedAsideAndDefaultsUsed) {
  struct Case {
    std::string text;
    std::string log;
  };
  const auto path_debug = "\"" + env.settings_file().string() + "\"";
  const std::string mismatch =
      "settings: schema version mismatch or unparseable (" + path_debug + "); discarding";
  // version must be the integer 1: 2, a string and a float all count as a mismatch, as do a
  // missing version, a trailing comma and trailing text. A wrongly typed general gives a
  // different, parse-failure message.
  const Case cases[] = {
      {R"({"version": 2})", mismatch},
      {R"({"version": "1"})", mismatch},
      {R"({"version": 1.0})", mismatch},
      {R"({"general": {}})", mismatch},
      {"not json", mismatch},
      // One byte-order mark is the editor's; a second is part of the text.
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\": 1}", mismatch},
      {R"({"version": 1,})", mismatch},
      {R"({"version": 1} x)", mismatch},
      {R"({"version": 1, "general": 7})",
       "settings: parse failed (GeneralSettings: expected an object or an array, found number "
       "7); renaming to .corrupt and using defaults"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(env.settings_dir());
    std::filesystem::create_directories(env.settings_dir());
    write_file(env.settings_file(), c.text);
    const auto before = system_clock::now();
    const auto settings = load_settings();
    EXPECT_EQ(settings_file_text(settings), settings_file_text(default_settings()));
    // The original name is gone after the load.
    EXPECT_FALSE(std::filesystem::exists(env.settings_file())) << c.text;
    // The name carries the stamp of the load (or of the next second, at a boundary).
    const auto name = env.settings_dir() / ("settings.json.corrupt." + compact_utc_stamp(before));
    const auto next =
        env.settings_dir() / ("settings.json.corrupt." + compact_utc_stamp(before + seconds(1)));
    EXPECT_TRUE(std::filesystem::exists(name) || std::filesystem::exists(next)) << c.text;
    EXPECT_EQ(read_file(std::filesystem::exists(name) ? name : next), c.text);
    EXPECT_NE(env.log().find(std::string(warn_prefix) + c.log + "\n"), std::string::npos)
        << c.text << "\n"
        << env.log();
  }
}

TEST_F(SettingsLoad, TextThatIsNotUtf8AndAFolderAreMovedAside) {
  const auto quoted = "\"" + env.settings_file().string() + "\"";
  // A string holding a byte that is not valid UTF-8.
  write_file(env.settings_file(), "{\"version\": 1, \"general\": {\"theme\": \"\xFF\"}}");
  EXPECT_EQ(load_settings().general.theme, "system");
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
  EXPECT_EQ(env.count_files("settings.json.corrupt"), 1);
  // A folder at the settings path is moved aside just like a bad file.
  std::filesystem::create_directory(env.settings_file());
  write_file(env.settings_file() / "inside", "kept");
  EXPECT_EQ(load_settings().general.theme, "system");
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
  EXPECT_EQ(env.count_files("settings.json.corrupt"), 2);
  const auto log = env.log();
  EXPECT_NE(log.find(std::string(warn_prefix) + "settings: unparseable file " + quoted +
                     " (not valid UTF-8); discarding\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string(warn_prefix) + "settings: unusable file " + quoted +
                     " (a folder, not a regular file); discarding\n"),
            std::string::npos)
      << log;
}

TEST_F(SettingsLoad, MovesAsideWithinOneSecondKeepEveryFile) {
  // A fixed time, so all three moves compete for the same stamp name.
  const auto when = sys_days{2025y / March / 1} + hours(9) + minutes(30);
  for (const char* text : {"first", "second", "third"}) {
    write_file(env.settings_file(), text);
    ASSERT_TRUE(move_aside(env.settings_file(), "corrupt", when).ok());
  }
  const auto dir = env.settings_dir();
  // The first move takes the bare stamp, and later ones add -1, -2 in order.
  EXPECT_EQ(read_file(dir / "settings.json.corrupt.20250301-093000"), "first");
  EXPECT_EQ(read_file(dir / "settings.json.corrupt.20250301-093000-1"), "second");
  EXPECT_EQ(read_file(dir / "settings.json.corrupt.20250301-093000-2"), "third");
}

TEST_F(SettingsLoad, FailedQuarantineIsLoggedAndTheFileStays) {
  // The stamp pushes this name past the file system's limit, so the rename itself fails.
  const auto path = env.settings_dir() / (std::string(240, 's') + ".json");
  write_file(path, "garbage");
  // The outcome is checked only through the file and the log.
  rename_corrupt_settings(path);
  EXPECT_EQ(read_file(path), "garbage");
  EXPECT_NE(env.log().find(std::string(warn_prefix) +
                           "settings: could not rename corrupt file: File name too long\n"),
            std::string::npos)
      << env.log();
}

TEST(CompactUtcStamp, FormatsUtcAndClampsBeforeTheEpoch) {
  const auto at = sys_days{2025y / March / 1} + hours(9) + minutes(30) + milliseconds(999);
  // Milliseconds are dropped, not rounded: 09:30:00.999 gives 093000.
  EXPECT_EQ(compact_utc_stamp(at), "20250301-093000");
  EXPECT_EQ(
      compact_utc_stamp(sys_days{1999y / December / 31} + hours(23) + minutes(59) + seconds(59)),
      "19991231-235959");
  // A time before 1970 is clamped to the epoch.
  EXPECT_EQ(compact_utc_stamp(sys_days{1969y / July / 20}), "19700101-000000");
}

TEST(SamePath, ComparesComponents) {
  // Trailing separators, doubled slashes and backslashes compare equal to single slashes, but case
  // matters, and a relative path never equals an absolute one.
  EXPECT_TRUE(same_path("/home/u/Zezud Loom Projects", "/home/u/Zezud Loom Projects/"));
  EXPECT_TRUE(same_path("/home//u\\Zezud Loom Projects\\", "/home/u/Zezud Loom Projects"));
  EXPECT_FALSE(same_path("/home/u/zezud loom projects", "/home/u/Zezud Loom Projects"));
  EXPECT_FALSE(same_path("home/u", "/home/u"));
}

// Only a missing value, the bare home folder and the listed older defaults are replaced by the new
// default under HOME. A folder differing only in case, or one the user chose, is kept.
TEST(LegacyProjectFolder, ReplacesLegacyDefaultsOnly) {
  const test::ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const std::string fresh = "/home/u/RiverUzeraro";
  const Case cases[] = {
      {std::nullopt, fresh},
      {"/home/u", fresh},
      {"/home/u/", fresh},
      {"/home/u/SkillLoom", fresh},
      {"/home/u/Projects/Zezud Loom", fresh},
      {"/home/u/Zezud Loom", fresh},
      {"/home/u/Zezud Loom Projects", fresh},
      {"/home/u/Zezud Loom Projects\\", fresh},
      {"/home/u/zezud loom projects", "/home/u/zezud loom projects"},
      {"/home/u/Work", "/home/u/Work"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.general.default_project_folder = c.stored;
    replace_legacy_project_folder(settings);
    EXPECT_EQ(settings.general.default_project_folder, c.expected) << c.stored.value_or("null");
  }
}

// With neither HOME nor USERPROFILE there is no new default to build, so both a stored value and a
// missing one stay as they are.
TEST(LegacyProjectFolder, WithoutHomeKeepsAStoredFolder) {
  const test::ScopedEnv home("HOME", std::nullopt);
  const test::ScopedEnv profile("USERPROFILE", std::nullopt);
  Settings settings;
  settings.general.default_project_folder = "/home/u";
  replace_legacy_project_folder(settings);
  EXPECT_EQ(settings.general.default_project_folder, "/home/u");
  settings.general.default_project_folder = std::nullopt;
  replace_legacy_project_folder(settings);
  EXPECT_EQ(settings.general.default_project_folder, std::nullopt);
}

}  // namespace
}  // namespace orrery::preferences
