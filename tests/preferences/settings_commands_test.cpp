/*
 * Tests the settings commands get_settings, set_setting, reset_settings and set_autostart against
 * a SettingsStore whose file lives in a temporary home. Each test prepares files first and then
 * calls start(), because the store is built from whatever load_settings finds at that moment, with
 * a 50 ms debounce on writes. Commands are coroutines run to completion through run(). Debounced
 * writes are awaited either by polling written() or through flush_blocking(). The reset tests
 * check the file, the backups named settings.json.bak.<stamp>, and the store's generation and
 * written counters.
 */
#include "preferences/settings_commands.hpp"

#include <gtest/gtest.h>

#include "framework/tasks.hpp"
#include "preferences/settings_fixture.hpp"
#include "preferences/settings_json_writer.hpp"
#include "preferences/settings_load.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::wait_until;
using test::write_file;

class SettingsCommands : public ::testing::Test {
 protected:
  // Loads from the fixture's settings file at call time, so anything written before start() is
  // what the store begins with. A second call replaces the store.
  void start() {
    store = SettingsStore::create(load_settings(), framework::tasks().executor(),
                                  {.path = env.settings_file(), .debounce = 50ms});
  }
  // Results are not default-constructible, which co_spawn needs; an optional carries them out.
  template <class T>
  T run(framework::Task<T> task) {
    // The inner task is wrapped in a coroutine that returns its value inside an optional, and
    // block_on waits for that wrapper on the shared task executor.
    auto done = framework::tasks().block_on(
        [](framework::Task<T> inner) -> framework::Task<std::optional<T>> {
          co_return co_await std::move(inner);
        }(std::move(task)));
    return std::move(*done);
  }
  // Backups are counted by prefix only, so any stamp or same-second suffix counts.
  int backups() { return env.count_files("settings.json.bak."); }

  test::SettingsHome env;
  std::shared_ptr<SettingsStore> store;
};

TEST_F(SettingsCommands, GetSettingsRepliesTheDefaultsWithoutAFile) {
  start();
  const auto reply = run(get_settings(store));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["version"], 1);
  EXPECT_EQ((*reply)["loom"]["lifecycleDefault"], "ask");
  // The default project folder is derived from the temporary HOME, so its path differs on every
  // run.
  EXPECT_EQ((*reply)["general"]["default_project_folder"], (env.home() / "RiverUzeraro").string());
  // The whole reply must equal the defaults as they would be written to the file, so get_settings
  // adds and omits nothing.
  EXPECT_EQ(*reply, json::parse(settings_file_text(default_settings())));
}

TEST_F(SettingsCommands, SetSettingRepliesNullOrTheRefusal) {
  start();
  // A null for a string setting is refused with a message naming the path and the expected type.
  const auto refused = run(set_setting(store, "general.theme", nullptr));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type for general.theme: expected string");

  const auto accepted = run(set_setting(store, "general.theme", "dark"));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, nullptr);
  // The change shows in memory at once. The file catches up only after the debounce, hence the
  // wait for written() to reach 1.
  EXPECT_EQ((*run(get_settings(store)))["general"]["theme"], "dark");
  ASSERT_TRUE(wait_until([&] { return store->written() == 1; }, 2s));
  EXPECT_EQ(json::parse(read_file(env.settings_file()))["general"]["theme"], "dark");
}

TEST_F(SettingsCommands, ResetBacksUpTheFileAndDropsExtraMembers) {
  std::filesystem::create_directories(env.settings_dir());
  // custom is not a known member. It is kept on load, which gives the reset something extra to
  // drop.
  const std::string old = R"({"version": 1, "general": {"theme": "dark"}, "custom": [1]})";
  write_file(env.settings_file(), old);
  start();
  EXPECT_EQ((*run(get_settings(store)))["custom"], json::parse("[1]"));

  // The time taken before the reset bounds the backup's stamp to this second or the next, and the
  // lookup below tries both.
  const auto before = std::chrono::system_clock::now();
  const auto reply = run(reset_settings(store));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(read_file(env.settings_file()), settings_file_text(default_settings()));
  EXPECT_FALSE(run(get_settings(store))->contains("custom"));
  ASSERT_EQ(backups(), 1);
  const auto at = [&](auto when) {
    return env.settings_dir() / ("settings.json.bak." + compact_utc_stamp(when));
  };
  const auto backup = std::filesystem::exists(at(before)) ? at(before) : at(before + 1s);
  EXPECT_EQ(read_file(backup), old);
  // After a reset both counters are zero, so the reset is not a change waiting to be written.
  EXPECT_EQ(store->generation(), 0u);
  EXPECT_EQ(store->written(), 0u);
}

TEST_F(SettingsCommands, ResetWithoutAFileWritesDefaultsAndNoBackup) {
  start();
  // With no file there is nothing to back up, yet the defaults are still written out.
  ASSERT_TRUE(run(reset_settings(store)).ok());
  EXPECT_EQ(read_file(env.settings_file()), settings_file_text(default_settings()));
  EXPECT_EQ(backups(), 0);
}

TEST_F(SettingsCommands, ResetsWithinOneSecondKeepEveryBackup) {
  start();
  // Each round sets a value and flushes it, so a file exists to back up. Four resets within about
  // a second still leave four distinct backups.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(run(set_setting(store, "general.theme", "t" + std::to_string(i))).ok());
    ASSERT_TRUE(store->flush_blocking().ok());
    ASSERT_TRUE(run(reset_settings(store)).ok());
  }
  EXPECT_EQ(backups(), 4);
}

TEST_F(SettingsCommands, FailedResetRepliesTheWriteErrorAndKeepsDefaultsInMemory) {
  // A plain file standing where the settings folder should be makes writing the defaults fail.
  write_file(env.settings_dir(), "in the way");
  start();
  ASSERT_TRUE(run(set_setting(store, "general.theme", "dark")).ok());
  const auto reply = run(reset_settings(store));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("write defaults: ")) << reply.error();
  // Although the write failed, memory holds the defaults, not the dark theme set just before.
  EXPECT_EQ((*run(get_settings(store)))["general"]["theme"], "system");
}

// Reset follows the write rules: through a link to its file, the link kept; its backup is a
// copy beside the link.
TEST_F(SettingsCommands, ResetThroughALinkKeepsTheLinkAndWritesItsTarget) {
  // The settings file is a symlink into a second temporary folder.
  const test::TempDir dotfiles;
  const auto target = dotfiles.path() / "orrery-settings.json";
  const std::string old = R"({"version": 1, "general": {"theme": "dark"}})";
  write_file(target, old);
  std::filesystem::create_directories(env.settings_dir());
  std::filesystem::create_symlink(target, env.settings_file());
  start();

  const auto reply = run(reset_settings(store));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(std::filesystem::is_symlink(env.settings_file()));
  EXPECT_EQ(std::filesystem::read_symlink(env.settings_file()), target);
  EXPECT_EQ(read_file(target), settings_file_text(default_settings()));
  ASSERT_EQ(backups(), 1);
  // Each backup is a regular file holding the old text, not a copy of the link.
  for (const auto& entry : std::filesystem::directory_iterator(env.settings_dir())) {
    if (entry.path().filename().string().starts_with("settings.json.bak.")) {
      EXPECT_FALSE(entry.is_symlink());
      EXPECT_EQ(read_file(entry.path()), old);
    }
  }
  std::vector<std::string> beside_target;
  for (const auto& entry : std::filesystem::directory_iterator(dotfiles.path())) {
    beside_target.push_back(entry.path().filename().string());
  }
  // Only the target sits in its folder, so no temporary or backup file was left beside it.
  EXPECT_EQ(beside_target, std::vector<std::string>{"orrery-settings.json"});

  // Later changes still reach the link's file.
  ASSERT_TRUE(run(set_setting(store, "general.theme", "light")).ok());
  ASSERT_TRUE(store->flush_blocking().ok());
  EXPECT_EQ(json::parse(read_file(target))["general"]["theme"], "light");
  EXPECT_TRUE(std::filesystem::is_symlink(env.settings_file()));
}

// A read-only settings file, also behind a link, is the user's to keep: a reset is refused with
// the reason, nothing is moved aside, and the settings stay as they are.
TEST_F(SettingsCommands, ResetOfAReadOnlyFileFailsAndKeepsTheFile) {
  const std::string old = R"({"version": 1, "general": {"theme": "dark"}})";
  // Both rounds share one home, so the settings file or link is removed at the start and at the
  // end of each round.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "through a link" : "plain file");
    const test::TempDir elsewhere;
    const auto file = linked ? elsewhere.path() / "settings.json" : env.settings_file();
    std::filesystem::create_directories(env.settings_dir());
    std::filesystem::remove(env.settings_file());
    write_file(file, old);
    // Mode 0444 removes write permission for everyone. The reset must refuse before anything is
    // moved aside, as the backup count of zero shows.
    std::filesystem::permissions(file, std::filesystem::perms(0444));
    if (linked) {
      std::filesystem::create_symlink(file, env.settings_file());
    }
    start();

    const auto reply = run(reset_settings(store));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "write defaults: the file is read-only, so it was left as it is");
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0444));
    EXPECT_EQ(std::filesystem::is_symlink(env.settings_file()), linked);
    EXPECT_EQ(backups(), 0);
    // The store still holds the theme it loaded.
    EXPECT_EQ((*run(get_settings(store)))["general"]["theme"], "dark");
    std::filesystem::remove(env.settings_file());
  }
}

class SetAutostart : public SettingsCommands {
 protected:
  // The config and xdg members are constructed before SetUp runs, so the Autostart entry lands
  // under the fixture's own XDG_CONFIG_HOME and touches nothing else.
  void SetUp() override {
    start();
    autostart = std::make_shared<framework::plugins::Autostart>(platform::AutostartEntry{
        .identifier = "com.quellcraft.desktop",
        .name = "Zezud Loom",
        .executable = "/opt/zl/orrery-desktop",
        .args = {"--minimized"},
    });
  }
  // Reads the store's snapshot rather than the file, so it sees a change before the debounced
  // write.
  bool launch_at_login() { return run(store->snapshot()).general.launch_at_login; }
  std::filesystem::path entry() const {
    return config.path() / "autostart" / "com.quellcraft.desktop.desktop";
  }

  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  std::shared_ptr<framework::plugins::Autostart> autostart;
};

TEST_F(SetAutostart, SwitchesTheEntryAndTheSetting) {
  ASSERT_TRUE(run(set_autostart(store, autostart, true)).ok());
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(launch_at_login());
  // Enabling again with the same value is accepted and still counts as a change, which is why the
  // generation reaches 2.
  ASSERT_TRUE(run(set_autostart(store, autostart, true)).ok());
  EXPECT_TRUE(launch_at_login());
  EXPECT_EQ(store->generation(), 2u) << "each call is a change";

  ASSERT_TRUE(run(set_autostart(store, autostart, false)).ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(launch_at_login());
  ASSERT_TRUE(wait_until([&] { return store->written() == 3; }, 2s));
  EXPECT_EQ(json::parse(read_file(env.settings_file()))["general"]["launch_at_login"], false);
}

TEST_F(SetAutostart, RefusalRestoresThePreviousValueAndRepliesTheSystemText) {
  // A plain file named autostart, where the entry's folder should be, makes enabling fail. Calling
  // enable directly first captures the exact system text the command must pass on.
  write_file(config.path() / "autostart", "");
  const auto expected = autostart->enable();
  ASSERT_FALSE(expected.ok());

  const auto reply = run(set_autostart(store, autostart, true));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), expected.error());
  EXPECT_FALSE(launch_at_login());
  // A generation of 2 means the refused call made two changes: the new value, then the restore of
  // the old one.
  EXPECT_EQ(store->generation(), 2u);

  const auto log = env.log();
  EXPECT_NE(log.find("[orrery_desktop_lib::commands][WARN] set_autostart: OS toggle failed (" +
                     expected.error() + "); restoring launchAtLogin=false\n"),
            std::string::npos)
      << log;
  // The failure is logged as a warning, never as an error.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

}  // namespace
}  // namespace orrery::preferences
