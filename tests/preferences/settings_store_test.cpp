/*
 * Tests SettingsStore, which holds the settings record in memory, takes changes by dotted path and
 * saves the whole record to one file after a debounce pause. The fixture's make_store builds a
 * store over the defaults at a test path. Its set and snapshot helpers block on the store's
 * coroutines, so each test reads as plain sequential code. generation() counts accepted changes
 * and written() gives the generation last saved. From these two counters a test can tell whether a
 * save happened and which changes it held. Timing checks poll with short sleeps under generous
 * deadlines.
 */
#include "preferences/settings_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "framework/tasks.hpp"
#include "platform/read_file.hpp"
#include "preferences/settings_fixture.hpp"
#include "preferences/settings_json_writer.hpp"
#include "preferences/settings_load.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::wait_until;

// Returns 0 when stat fails, as for a missing file, so a comparison with a saved inode then fails
// instead of erroring. A file replaced by renaming another over it has a new inode, which is how
// the tests see a rewrite.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Tests pass short pauses so saves land within their polling deadlines, or very long ones so
  // that only a flush can write.
  std::shared_ptr<SettingsStore> make_store(
      std::chrono::milliseconds debounce = settings_debounce) {
    return SettingsStore::create(default_settings(), framework::tasks().executor(),
                                 {.path = env.settings_file(), .debounce = debounce});
  }
  // Runs the store's change coroutine to completion on the task runtime and hands back its refusal
  // or success.
  Result<void> set(SettingsStore& store, std::string path, json value) {
    return framework::tasks().block_on(store.set_setting_path(std::move(path), std::move(value)));
  }
  Settings snapshot(SettingsStore& store) { return framework::tasks().block_on(store.snapshot()); }
  // json::parse throws on text that is not a whole JSON document, which fails the test.
  json file_json() { return json::parse(read_file(env.settings_file())); }

  // env supplies the home folder, the settings folder and file, and the captured log that the
  // tests check.
  test::SettingsHome env;
};

// Only a change starts a save. After ten debounce periods the settings folder does not even exist,
// and both counters are 0.
TEST_F(SettingsStoreTest, CreatingTheStoreWritesNothing) {
  const auto store = make_store(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(env.settings_dir()));
  EXPECT_EQ(store->generation(), 0u);
  EXPECT_EQ(store->written(), 0u);
}

// open_settings_store loads the existing file, and the stored old folder under home (with a
// trailing backslash) reads back as the current default folder. Loading counts as no change, so
// the file keeps its exact text.
TEST_F(SettingsStoreTest, OpeningLoadsReplacesTheLegacyFolderAndWritesNothing) {
  std::filesystem::create_directories(env.settings_dir());
  const auto text = R"({"version": 1, "general": {"default_project_folder": ")" +
                    (env.home() / "Zezud Loom Projects").string() + R"(\\"}})";
  test::write_file(env.settings_file(), text);
  const auto store = open_settings_store(framework::tasks().executor());
  EXPECT_EQ(store->path(), env.settings_file());
  EXPECT_EQ(snapshot(*store).general.default_project_folder,
            (env.home() / "RiverUzeraro").string());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(read_file(env.settings_file()), text);
}

// Three changes inside one pause give a single save. written jumps straight from 0 to 3, the
// generation of the last change, and never shows 1 or 2.
TEST_F(SettingsStoreTest, ABurstOfChangesGivesOneWriteHoldingAllOfThem) {
  constexpr auto debounce = 400ms;
  const auto store = make_store(debounce);
  const auto start = std::chrono::steady_clock::now();
  // Change paths use camelCase while the file uses snake_case (autoCheck becomes auto_check),
  // except loom, which keeps lifecycleDefault in the file.
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(set(*store, "updates.autoCheck", false).ok());
  ASSERT_TRUE(set(*store, "loom.lifecycleDefault", "run-alongside").ok());
  EXPECT_EQ(store->generation(), 3u);

  // Every value `written` takes on the way; separate writes would show 1 or 2 for a while.
  std::set<std::uint64_t> seen;
  while (store->written() != 3 && std::chrono::steady_clock::now() - start < 5s) {
    seen.insert(store->written());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(store->written(), 3u);
  // The save cannot come before 400ms have passed since the first change.
  EXPECT_GE(std::chrono::steady_clock::now() - start, debounce);
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0}));
  const auto first_write = inode_of(env.settings_file());
  const auto on_disk = file_json();
  EXPECT_EQ(on_disk["general"]["theme"], "dark");
  EXPECT_EQ(on_disk["updates"]["auto_check"], false);
  EXPECT_EQ(on_disk["loom"]["lifecycleDefault"], "run-alongside");
  // The file holds exactly the text settings_file_text makes from the current record.
  EXPECT_EQ(read_file(env.settings_file()), settings_file_text(snapshot(*store)));

  // Two more pauses pass with no change. The unchanged inode shows the file was not replaced, and
  // no temporary file is left beside it.
  std::this_thread::sleep_for(2 * debounce);
  EXPECT_EQ(inode_of(env.settings_file()), first_write) << "a second write without a change";
  EXPECT_FALSE(std::filesystem::exists(env.settings_dir() / "settings.json.tmp"));
}

// With a 300ms pause and a change every 20ms, a pause that restarted on each change would never
// end. The save must still come within 2s, so the timer runs from the first unsaved change.
TEST_F(SettingsStoreTest, ThePauseIsCountedFromTheFirstChange) {
  const auto store = make_store(300ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(set(*store, "general.theme", "a").ok());
  // Changes that keep coming do not push the write back.
  while (store->written() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    ASSERT_TRUE(set(*store, "general.theme", "b").ok());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(store->written(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// After the first save has created the file, a new change schedules another save. written reaching
// 2 shows the second save carried generation 2, and the file holds both values.
TEST_F(SettingsStoreTest, AChangeDuringAWriteLeadsToASecondWrite) {
  const auto store = make_store(100ms);
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(env.settings_file()); }, 2s));
  ASSERT_TRUE(set(*store, "general.language", "de").ok());
  ASSERT_TRUE(wait_until([&] { return store->written() == 2; }, 2s));
  EXPECT_EQ(file_json()["general"]["theme"], "dark");
  EXPECT_EQ(file_json()["general"]["language"], "de");
}

// Since the settings folder path is a regular file, the debounced save fails. The failure goes
// only to the log: written stays 0 and the value stays in memory.
TEST_F(SettingsStoreTest, FailedWriteIsLoggedAndTheChangeStaysInMemory) {
  // A regular file where the settings folder belongs refuses the write, also for root.
  test::write_file(env.settings_dir(), "in the way");
  const auto store = make_store(20ms);
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(wait_until([&] {
    return env.log().find(
               "[orrery_desktop_lib::preferences::settings][ERROR] settings: "
               "debounced write failed: ") != std::string::npos;
  }));
  EXPECT_EQ(store->written(), 0u);
  EXPECT_EQ(snapshot(*store).general.theme, "dark");

  // Nothing is retried on its own; the next change writes the whole record.
  std::filesystem::remove(env.settings_dir());
  // This change is generation 2, and its save also writes theme because the whole record is
  // written each time.
  ASSERT_TRUE(set(*store, "general.language", "fr").ok());
  ASSERT_TRUE(wait_until([&] { return store->written() == 2; }, 2s));
  EXPECT_EQ(file_json()["general"]["theme"], "dark");
  EXPECT_EQ(file_json()["general"]["language"], "fr");
}

// Each refusal returns its message and leaves the record, the generation and the disk alone. No
// file exists even after ten debounce periods.
TEST_F(SettingsStoreTest, RefusedChangesChangeNothingAndUseNoGeneration) {
  const auto store = make_store(10ms);
  struct Case {
    std::string path;
    json value;
    std::string error;
  };
  // Paths match case-sensitively and only in camelCase. Types are checked per member, with null
  // allowed only for optional members. lifecycleDefault must be one of four exact lowercase words.
  const Case cases[] = {
      {"updates.snoozedUntil", "2030", "unknown setting path: updates.snoozedUntil"},
      {"General.theme", "dark", "unknown setting path: General.theme"},
      {"general.launch_at_login", true, "unknown setting path: general.launch_at_login"},
      {"general.theme", nullptr, "invalid type for general.theme: expected string"},
      {"general.launchAtLogin", "true", "invalid type for general.launchAtLogin: expected bool"},
      {"privacy.telemetryEnabled", 1, "invalid type for privacy.telemetryEnabled: expected bool"},
      {"general.defaultProjectFolder", 3,
       "invalid type for general.defaultProjectFolder: expected string or null"},
      {"updates.skippedVersion", json::array(),
       "invalid type for updates.skippedVersion: expected string or null"},
      {"loom.lifecycleDefault", nullptr, "invalid type for loom.lifecycleDefault: expected string"},
      {"loom.lifecycleDefault", "Ask",
       "invalid value for loom.lifecycleDefault: expected "
       "ask|use-existing|stop-and-replace|run-alongside, got Ask"},
  };
  const auto before = settings_file_text(snapshot(*store));
  for (const auto& c : cases) {
    const auto result = set(*store, c.path, c.value);
    // ASSERT stops at the first accepted case and names its path.
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(store->generation(), 0u);
  EXPECT_EQ(settings_file_text(snapshot(*store)), before);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
}

// Each of the twelve paths is accepted and counts one generation, so the final save reaches
// written 12. Values are stored as given, such as an empty language or a log level with
// surrounding spaces.
TEST_F(SettingsStoreTest, EveryPathSetsItsMember) {
  const auto store = make_store(10ms);
  const std::pair<const char*, json> changes[] = {
      {"general.theme", "dark"},           {"general.language", ""},
      {"general.launchAtLogin", true},     {"general.defaultProjectFolder", nullptr},
      {"updates.channel", "beta"},         {"updates.autoCheck", false},
      {"updates.skippedVersion", "2.0.0"}, {"updates.lastCheckedAt", "2025-03-01T09:30:00Z"},
      {"privacy.telemetryEnabled", true},  {"privacy.crashReportingEnabled", true},
      {"advanced.logLevel", " debug "},    {"loom.lifecycleDefault", "stop-and-replace"},
  };
  for (const auto& [path, value] : changes) {
    ASSERT_TRUE(set(*store, path, value).ok()) << path;
  }
  EXPECT_EQ(store->generation(), 12u);
  ASSERT_TRUE(wait_until([&] { return store->written() == 12; }, 2s));
  // Compared as parsed JSON, so only members and values matter, not layout.
  EXPECT_EQ(file_json(), json::parse(R"({
    "version": 1,
    "general": {"theme": "dark", "language": "", "launch_at_login": true,
                "default_project_folder": null},
    "updates": {"channel": "beta", "auto_check": false, "skipped_version": "2.0.0",
                "last_checked_at": "2025-03-01T09:30:00Z"},
    "privacy": {"telemetry_enabled": true, "crash_reporting_enabled": true},
    "advanced": {"log_level": " debug "},
    "loom": {"lifecycleDefault": "stop-and-replace"}
  })"));
}

// With a ten-minute pause only flush_blocking can write during the test. It does nothing when no
// change is pending and saves at once when one is.
TEST_F(SettingsStoreTest, FlushWritesPendingChangesBeforeThePauseEnds) {
  const auto store = make_store(std::chrono::minutes(10));
  EXPECT_TRUE(store->flush_blocking().ok());
  EXPECT_FALSE(std::filesystem::exists(env.settings_file())) << "nothing pending, nothing written";
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(store->flush_blocking().ok());
  EXPECT_EQ(file_json()["general"]["theme"], "dark");
  EXPECT_EQ(store->written(), 1u);
}

// flush_blocking hands the save error back to its caller, and written stays 0.
TEST_F(SettingsStoreTest, FailedFlushReportsTheError) {
  test::write_file(env.settings_dir(), "in the way");
  const auto store = make_store(std::chrono::minutes(10));
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  const auto flushed = store->flush_blocking();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(store->written(), 0u);
}

// Readers of the file, killed or not at any moment, only ever find a whole document, even while
// debounced writes and resets (which share the temporary file) run at the same time.
TEST_F(SettingsStoreTest, ReadersNeverSeeAHalfWrittenFile) {
  // A 1ms pause makes saves run nearly back to back, so the reader overlaps many of them.
  const auto store = make_store(1ms);
  ASSERT_TRUE(set(*store, "general.theme", "start").ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(env.settings_file()); }, 2s));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  // Reads whole files in a tight loop and counts any text that fails to parse as broken. A missing
  // file is skipped and not counted as a read.
  std::thread reader([&] {
    while (!stop) {
      // A reset moves the file aside just before it writes the defaults; a reader may find
      // no file then, but never a partial one.
      std::ifstream in(env.settings_file(), std::ios::binary);
      if (!in) {
        continue;
      }
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (json::parse(text, nullptr, false).is_discarded()) {
        ++broken;
      }
      ++reads;
    }
  });
  // 200,000-character themes make each save large enough that a partial file would be visible to
  // the reader. The appended index makes every iteration a real change.
  const std::string big(200'000, 'x');
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_TRUE(set(*store, "general.theme", big + std::to_string(i)).ok());
    // Iterations 0, 7, 14 and so on also start a detached reset, so resets and debounced saves
    // compete for the temporary file.
    if (i % 7 == 0) {
      framework::tasks().spawn(
          [](std::shared_ptr<SettingsStore> s) -> framework::Task<void> {
            (void)co_await s->reset_to_defaults();
          }(store),
          "reset");
    }
    std::this_thread::sleep_for(2ms);
  }
  // After the flush and the reader's stop, there must have been more than 50 reads, none broken,
  // and the file must match the record in memory.
  ASSERT_TRUE(store->flush_blocking().ok());
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 50);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(read_file(env.settings_file()), settings_file_text(snapshot(*store)));
}

}  // namespace
}  // namespace orrery::preferences

namespace orrery::preferences {
namespace {

// A value that would push the file past its size cap is refused before anything changes. The
// generation stays 1, the language keeps its default, and a flush leaves the file byte for byte as
// before. 1,100,000 characters are refused, while 1,000,000 are taken and load back whole.
TEST_F(SettingsStoreTest, AValueThatWouldMakeTheFileTooLargeToReadIsRefusedAndChangesNothing) {
  const auto store = make_store(1ms);
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(wait_until([&] { return store->written() == 1; }));
  const auto before = read_file(env.settings_file());

  const auto refused = set(*store, "general.language", std::string(1'100'000, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(
      refused.error().starts_with("the settings file would pass its size limit: with "
                                  "this general.language it would be "))
      << refused.error();
  EXPECT_EQ(store->generation(), 1u);
  EXPECT_EQ(snapshot(*store).general.language, default_settings().general.language);
  EXPECT_TRUE(framework::tasks().block_on(store->flush()).ok());
  EXPECT_EQ(read_file(env.settings_file()), before);

  // A value that still fits is taken, and the file reads back.
  ASSERT_TRUE(set(*store, "general.language", std::string(1'000'000, 'x')).ok());
  // flush saves the pending change at once instead of waiting out the pause.
  ASSERT_TRUE(framework::tasks().block_on(store->flush()).ok());
  EXPECT_EQ(load_settings_file(env.settings_file()).settings.general.language.size(), 1'000'000u);
}

TEST_F(SettingsStoreTest, AFailedWriteIsToldAndTheNextSuccessfulOneClearsIt) {
  std::mutex lock;
  std::vector<std::optional<std::string>> told;
  // The report callback may run on whichever thread saves, so the list it fills is guarded by a
  // lock.
  const auto store = SettingsStore::create(default_settings(), framework::tasks().executor(),
                                           {.path = env.settings_file(),
                                            .debounce = 1ms,
                                            .report = [&](const std::optional<std::string>& error) {
                                              const std::lock_guard guard(lock);
                                              told.push_back(error);
                                            }});
  const auto count = [&] {
    const std::lock_guard guard(lock);
    return told.size();
  };
  std::filesystem::create_directories(env.settings_dir());
  test::write_file(env.settings_file(), settings_file_text(default_settings()));
  std::filesystem::permissions(env.settings_file(), std::filesystem::perms(0444));

  // Each change is saved after a 1ms pause and fails on the 0444 file, giving one read-only report
  // each, while the file keeps the default text.
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(wait_until([&] { return count() == 1; }));
  ASSERT_TRUE(set(*store, "general.theme", "light").ok());
  ASSERT_TRUE(wait_until([&] { return count() == 2; }));
  EXPECT_EQ(store->written(), 0u);
  // Kept in memory for this run.
  EXPECT_EQ(snapshot(*store).general.theme, "light");
  EXPECT_EQ(read_file(env.settings_file()), settings_file_text(default_settings()));

  // With write permission restored, the next two saves succeed as generations 3 and 4. Only the
  // first success reports, with nullopt, so there are three reports in all.
  std::filesystem::permissions(env.settings_file(), std::filesystem::perms(0644));
  ASSERT_TRUE(set(*store, "general.theme", "dark").ok());
  ASSERT_TRUE(wait_until([&] { return store->written() == 3; }));
  ASSERT_TRUE(set(*store, "general.theme", "light").ok());
  ASSERT_TRUE(wait_until([&] { return store->written() == 4; }));
  const std::lock_guard guard(lock);
  ASSERT_EQ(told.size(), 3u);
  for (int i : {0, 1}) {
    ASSERT_TRUE(told[i].has_value());
    EXPECT_EQ(*told[i],
              env.settings_file().string() + ": the file is read-only, so it was left as it is");
  }
  // Only the recovery is told, not every write after it.
  EXPECT_EQ(told[2], std::nullopt);
}

// A file filled close to its cap by one member refuses a small change of another member: the
// answer names the file's limit, not the small value.
TEST_F(SettingsStoreTest, NearTheCapASmallChangeIsRefusedAsTheFilePassingItsLimit) {
  const auto store = make_store(1ms);
  // "auto" becomes a text that leaves the file one byte short of the cap.
  const auto fill = platform::small_file_cap - settings_file_text(default_settings()).size() + 3;
  ASSERT_TRUE(set(*store, "general.language", std::string(fill, 'x')).ok());

  const auto refused = set(*store, "general.theme", "midnight");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            fmt::format("the settings file would pass its size limit: with this general.theme it "
                        "would be {} bytes, more than the {} it may hold",
                        platform::small_file_cap + 1, platform::small_file_cap));
  EXPECT_EQ(snapshot(*store).general.theme, "system");
  EXPECT_EQ(store->generation(), 1u);
}

}  // namespace
}  // namespace orrery::preferences
