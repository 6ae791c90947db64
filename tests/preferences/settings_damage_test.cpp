/*
 * Tests how settings files the program cannot use are handled, and where the settings live when
 * there is no HOME. A file that cannot be read is left untouched, and the store refuses to write
 * it for the rest of that run. A file that reads but does not parse is moved aside under a
 * settings.json.corrupt. name before the first write replaces it. Without HOME the settings folder
 * sits under TMPDIR; the tests check that it is created private, and that a folder owned by
 * another user, or a symlink, is neither read nor written.
 */
#include "preferences/settings_load.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/tasks.hpp"
#include "preferences/settings_fixture.hpp"
#include "preferences/settings_store.hpp"

namespace orrery::preferences {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

class SettingsDamage : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(env.settings_dir()); }
  // Blocks on the store's coroutine on the shared task executor.
  Result<void> set(SettingsStore& store, std::string path, nlohmann::json value) {
    return framework::tasks().block_on(store.set_setting_path(std::move(path), std::move(value)));
  }
  // The one name the load moved the file to.
  fs::path corrupt_copy() const {
    for (const auto& entry : fs::directory_iterator(env.settings_dir())) {
      if (entry.path().filename().string().starts_with("settings.json.corrupt.")) {
        return entry.path();
      }
    }
    return {};
  }
  test::SettingsHome env;
};

TEST_F(SettingsDamage, AFileThatCannotBeReadIsNeverWrittenOverInThatRun) {
  // Read as a regular file, but every read fails with an I/O error.
  fs::create_symlink("/proc/self/mem", env.settings_file());
  const auto store = open_settings_store(framework::tasks().executor());
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  // The set was accepted in memory, but the flush must fail because the file could not be read
  // when the store opened.
  const auto flushed = framework::tasks().block_on(store->flush());
  EXPECT_FALSE(flushed.ok());
  // Sleeping past the debounce gives any delayed write time to happen, so the checks below show
  // that none did.
  std::this_thread::sleep_for(settings_debounce + 300ms);
  EXPECT_TRUE(fs::is_symlink(env.settings_file()));
  EXPECT_EQ(fs::read_symlink(env.settings_file()), "/proc/self/mem");
  // The prefix would also match corrupt copies or backups, so a count of 1 means nothing was moved
  // aside.
  EXPECT_EQ(env.count_files("settings.json"), 1);
  EXPECT_NE(env.log().find("settings: read failed (Input/output error); using defaults and "
                           "keeping \"" +
                           env.settings_file().string() + "\" as it is"),
            std::string::npos)
      << env.log();
  EXPECT_NE(env.log().find("settings: not written: the file could not be read at start"),
            std::string::npos)
      << env.log();
}

TEST_F(SettingsDamage, LatinOneAndDeepNestingAreMovedAsideBeforeTheFirstWrite) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // One case holds a byte that is not valid UTF-8. The other nests 100000 arrays, far past the
  // 64-level limit named in its reason.
  const Case cases[] = {
      {"{\"version\": 1, \"general\": {\"theme\": \"caf\xE9\"}}", "not valid UTF-8"},
      {R"({"version": 1, "unknown": )" + std::string(100'000, '[') + std::string(100'000, ']') +
           "}",
       "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case starts from an empty folder, so corrupt_copy finds only this case's copy.
    fs::remove_all(env.settings_dir());
    fs::create_directories(env.settings_dir());
    write_file(env.settings_file(), c.text);
    const auto store = open_settings_store(framework::tasks().executor());
    ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
    ASSERT_TRUE(framework::tasks().block_on(store->flush()).ok());
    // The copy keeps the original bytes exactly, while the new file carries the value just set.
    EXPECT_EQ(read_file(corrupt_copy()), c.text);
    EXPECT_NE(read_file(env.settings_file()).find("\"theme\": \"dark\""), std::string::npos);
    EXPECT_NE(env.log().find("settings: unparseable file \"" + env.settings_file().string() +
                             "\" (" + c.reason + "); discarding"),
              std::string::npos)
        << env.log();
  }
}

// Without a home folder the settings live in the shared temporary folder.
class SettingsWithoutHome : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::SettingsHome logs;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  test::ScopedEnv home{"HOME", std::nullopt};
  // This is where settings_path() is expected to point when HOME is unset.
  fs::path folder = tmp.path() / ".orrery";
};

TEST_F(SettingsWithoutHome, TheFolderIsMadePrivate) {
  ASSERT_EQ(settings_path(), folder / "settings.json");
  // A false result means the write reported no error. The write also creates the folder.
  ASSERT_FALSE(write_settings_file(settings_path(), default_settings()));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The created folder has only owner permission bits set and belongs to the effective user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(SettingsWithoutHome, AFolderOfAnotherUserOrALinkIsNeitherReadNorWritten) {
  const test::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] {
         fs::create_directory(folder);
         write_file(folder / "settings.json", R"({"version": 1, "general": {"theme": "dark"}})");
         // The test requires this chown to succeed, so it needs the privilege to give the folder
         // to another uid.
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user"},
      {"a link to another folder",
       [&] {
         write_file(elsewhere.path() / "settings.json",
                    R"({"version": 1, "general": {"theme": "dark"}})");
         fs::create_directory_symlink(elsewhere.path(), folder);
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.make();
    // The load neither picks up the dark theme nor reports the file as writable. The write that
    // follows returns an error and leaves the file's text unchanged.
    const auto loaded = load_settings_file(settings_path());
    EXPECT_FALSE(loaded.writable);
    EXPECT_EQ(loaded.settings.general.theme, "system");
    EXPECT_TRUE(write_settings_file(settings_path(), default_settings()));
    EXPECT_EQ(read_file(settings_path()), R"({"version": 1, "general": {"theme": "dark"}})");
    EXPECT_NE(logs.log().find("settings: cannot use " + folder.string() + ": " + c.reason),
              std::string::npos)
        << logs.log();
  }
}

}  // namespace
}  // namespace orrery::preferences
