#include "process_discovery/lock_files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "sidecar/standin.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::process_discovery {
namespace {

using namespace std::chrono_literals;

// Each text must parse exactly when `readable` is set. `pid`, `port` and `startedAt` are required
// and strictly typed. `pid` must fit 32 unsigned bits, so 4294967296 (2^32) fails, and `port` must
// fit 16 bits, so 65536 fails. `cmdline` and `source` are optional strings, `source` may be null,
// and unknown keys such as `extra` are ignored.
TEST(LockFileParse, RequiredKeysTypesAndRanges) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"pid":1,"port":2,"startedAt":"x"})", true},
      {R"({"pid":1,"port":2,"startedAt":"x","cmdline":"c","source":null,"extra":[1]})", true},
      {R"({"pid":1,"port":2})", false},
      {R"({"port":2,"startedAt":"x"})", false},
      {R"({"pid":-1,"port":2,"startedAt":"x"})", false},
      {R"({"pid":4294967296,"port":2,"startedAt":"x"})", false},
      {R"({"pid":1,"port":65536,"startedAt":"x"})", false},
      {R"({"pid":"1","port":2,"startedAt":"x"})", false},
      {R"({"pid":1.5,"port":2,"startedAt":"x"})", false},
      {R"({"pid":1,"port":2,"startedAt":3})", false},
      {R"({"pid":1,"port":2,"startedAt":"x","cmdline":5})", false},
      {R"({"pid":1,"port":2,"startedAt":"x","source":5})", false},
      {R"([1,2])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock_file(c.text).has_value(), c.readable) << c.text;
  }
}

// Any text other than the three known names, and an absent source, falls back to `NpxCli`.
TEST(LockFileParse, SourceMapping) {
  EXPECT_EQ(source_from_lock("app-shell"), InstanceSource::AppShell);
  EXPECT_EQ(source_from_lock("node-direct"), InstanceSource::NodeDirect);
  EXPECT_EQ(source_from_lock("npx-cli"), InstanceSource::NpxCli);
  EXPECT_EQ(source_from_lock("something"), InstanceSource::NpxCli);
  EXPECT_EQ(source_from_lock(std::nullopt), InstanceSource::NpxCli);
}

// `parse_started_at` reads fields at fixed byte offsets, so at least 20 bytes are needed. The date
// separators and the `T` are checked, but the bytes between the time fields are not. Fraction and
// offset are ignored: "+02:00" gives the same seconds as "Z". Out-of-range fields carry over. For
// example, 1709251200 is 1 March 2024 at midnight, and 99h 99m 99s add 356400 + 5940 + 99 seconds.
TEST(StartedAt, FixedBytePositions) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T12:34:56Z", 1709296496},
      {"2024-03-01T12:34:56.789+02:00", 1709296496},
      {"2024-03-01T12:34:56", std::nullopt},  // 19 bytes
      {"2024/03/01T12:34:56Z", std::nullopt},
      {"2024-03-01 12:34:56Z", std::nullopt},
      {"2024-+3-01T12:34:56Z", 1709296496},
      {"2024-0a-01T12:34:56Z", std::nullopt},
      {"2024-13-01T00:00:00Z", 1735689600},  // month 13 carries into the next year
      {"2024-02-30T00:00:00Z", 1709251200},  // 30 February is 1 March
      {"2024-03-01T99x99y99Z", 1709251200 + 99 * 3600 + 99 * 60 + 99},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_started_at(c.text), c.seconds) << c.text;
  }
  // A sign takes one of the four year bytes.
  ASSERT_TRUE(parse_started_at("+024-03-01T12:34:56Z").has_value());
  EXPECT_EQ(parse_started_at("+024-03-01T12:34:56Z"), parse_started_at("0024-03-01T12:34:56Z"));
  EXPECT_LT(*parse_started_at("-001-01-01T00:00:00Z"), *parse_started_at("0000-01-01T00:00:00Z"));
}

// Shared fixture: one live runtime for the whole suite, plus per-test folder, log and clock.
class LockDir : public ::testing::Test {
 protected:
  // A live runtime process for the locks that must survive; its own lock lives elsewhere.
  static void SetUpTestSuite() {
    s_home = std::make_unique<test::TempDir>();
    s_runtime =
        std::make_unique<test::StandIn>(test::StandIn::start({{"HOME", s_home->path().string()}}));
  }
  static void TearDownTestSuite() {
    s_runtime.reset();
    s_home.reset();
  }
  static std::uint32_t runtime() { return static_cast<std::uint32_t>(s_runtime->process->pid()); }
  static std::uint16_t port() { return s_runtime->port; }
  // When the runtime started, in whole seconds, as its lock would say.
  static std::int64_t started() { return test::start_seconds(runtime()); }
  static inline std::unique_ptr<test::TempDir> s_home;
  static inline std::unique_ptr<test::StandIn> s_runtime;

  test::TempDir dir;
  test::LogCapture log;
  // A fixed clock, so age checks do not depend on when the test runs; tests that need the real
  // runtime's age replace it.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

  std::filesystem::path write_lock(const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    test::write_file(path, text);
    return path;
  }
  std::string lock_json(std::uint32_t pid, int port, const std::string& started,
                        const std::string& extra = "") {
    // Braces are doubled for fmt. `extra` is spliced inside the object, so it must begin with a
    // comma.
    return fmt::format(R"({{"pid":{},"port":{},"startedAt":"{}"{}}})", pid, port, started, extra);
  }
  static std::string iso(std::int64_t seconds) { return test::started_at_text(seconds); }
  std::uint32_t self() const { return static_cast<std::uint32_t>(::getpid()); }
};

// Only files named `loom-*.lock` are treated as locks. `other.lock` is left alone even though it
// is not JSON, and malformed locks go with no log line at all.
TEST_F(LockDir, MalformedFilesAreDeletedWithoutAMessage) {
  const auto garbage = write_lock("loom-1.lock", "not json");
  const auto missing = write_lock("loom-2.lock", R"({"pid":1,"port":2})");
  const auto other = write_lock("other.lock", "not json");
  const auto found = read_lock_instances(dir.path(), now);
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(std::filesystem::exists(garbage));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(log.text(), "");
}

// The JSON is valid but the 19-byte time cannot be read, so even a live pid (this test's own) gets
// a warning and is pruned as stale.
TEST_F(LockDir, NineteenByteStartTimeIsLoggedAndPruned) {
  const auto path = write_lock("loom-a.lock", lock_json(self(), 80, "2024-03-01T12:34:56"));
  EXPECT_TRUE(read_lock_instances(dir.path(), now).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(
      log.contains(fmt::format("[WARN] process_discovery: lock for pid {} has unparseable "
                               "startedAt=\"2024-03-01T12:34:56\" — treating as stale",
                               self())));
  EXPECT_TRUE(log.contains(
      fmt::format("[INFO] process_discovery: pruning stale lock {} (pid={} not alive or cmdline "
                  "changed)",
                  path.string(), self())));
}

// Both locks name the live runtime; only their age differs, so the 86,400-second limit alone
// decides which survives.
TEST_F(LockDir, AgeLimitIsInclusive) {
  // The clock a day after the runtime's start: its lock is exactly that old, and one that says
  // a second earlier (within the start's tolerance) a second older.
  now = std::chrono::system_clock::time_point(std::chrono::seconds(started() + 86'400));
  const auto keep = write_lock("loom-keep.lock", lock_json(runtime(), port(), iso(started())));
  const auto drop = write_lock("loom-drop.lock", lock_json(runtime(), port(), iso(started() - 1)));
  const auto found = read_lock_instances(dir.path(), now);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].started_at, iso(started()));
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_FALSE(std::filesystem::exists(drop));
}

// With the clock behind the runtime's start, none of these locks is stale by age, so each outcome
// comes from the pid and start-time checks.
TEST_F(LockDir, FutureStartDeadPidAndAPidThatNamesNoRuntime) {
  // The clock reads earlier than the runtime's start: not stale by age.
  now = std::chrono::system_clock::time_point(std::chrono::seconds(started() - 500));
  // Holds the runtime's start in seconds, used as the lock time for the dead and unproven cases.
  const auto now_s = started();
  write_lock("loom-future.lock", lock_json(runtime(), port(), iso(started()),
                                           R"(,"cmdline":"node x","source":"app-shell")"));
  // A child that has ended: its pid is no longer alive.
  test::Process gone("/bin/true", {}, {});
  // Waiting reaps the child, so its pid no longer names a live process when the folder is read.
  ASSERT_TRUE(gone.wait(5s).has_value());
  const auto dead = write_lock("loom-dead.lock",
                               lock_json(static_cast<std::uint32_t>(gone.pid()), 91, iso(now_s)));
  // A live process that is no runtime and started after the lock was written: the runtime that
  // wrote it has gone and its pid was given to another process.
  const auto reused =
      write_lock("loom-reused.lock", lock_json(self(), 92, iso(test::start_seconds(self()) - 60)));
  // The same process named by a lock written after it started: a runtime that may yet serve the
  // port, or one of another PID namespace. Not listed, not deleted.
  const auto unproven = write_lock("loom-unproven.lock", lock_json(self(), 92, iso(now_s)));
  // Exactly one instance is expected: the runtime's lock, carrying its optional `cmdline` and
  // `source` through.
  const auto found = read_lock_instances(dir.path(), now);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, runtime());
  EXPECT_EQ(found[0].source, InstanceSource::AppShell);
  EXPECT_EQ(found[0].cmdline, "node x");
  EXPECT_EQ(found[0].started_at, iso(started()));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(log.contains(fmt::format("(pid={} not alive", gone.pid())));
  EXPECT_FALSE(std::filesystem::exists(reused));
  EXPECT_TRUE(log.contains(fmt::format("(pid={} not alive or cmdline changed)", self())));
  EXPECT_TRUE(std::filesystem::exists(unproven));
  EXPECT_TRUE(log.contains(
      fmt::format("[INFO] process_discovery: keeping lock {} unlisted (pid={} is not proven a "
                  "runtime of this user serving its port)",
                  unproven.string(), self())));
}

// The real clock keeps both locks within the age limit; they differ only in `cmdline`, so the test
// shows which copy wins for a repeated pid.
TEST_F(LockDir, DuplicatePidsKeepTheFirstListed) {
  now = std::chrono::system_clock::now();
  write_lock("loom-x.lock", lock_json(runtime(), port(), iso(started()), R"(,"cmdline":"x")"));
  write_lock("loom-y.lock", lock_json(runtime(), port(), iso(started()), R"(,"cmdline":"y")"));
  // Listing order is the folder's own.
  std::vector<std::string> listed;
  // Captures the folder's iteration order to learn which lock `read_lock_instances` meets first.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(entry.path().filename().string());
  }
  const auto found = read_lock_instances(dir.path(), now);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].cmdline, listed.front() == "loom-x.lock" ? "x" : "y");
}

// Lock steps act only in a folder of this user's, reached through links of this user's to
// folders of this user's: another user's folder is left as it is, its live, unreadable and
// non-JSON locks and all, and said once.
TEST(LockDirOwner, OnlyAFolderOfThisUsersIsReadOrCleaned) {
  if (!test::OtherUsersRuntime::possible()) {
    GTEST_SKIP() << "making folders of another user needs root";
  }
  using Path = std::filesystem::path;
  // Creates a folder and hands it to the other user, so ownership checks see a foreign owner.
  const auto theirs = [](const Path& dir) {
    std::filesystem::create_directories(dir);
    test::StandIn::give_to_other_user(dir);
  };
  // Parents are created first because `create_directory_symlink` does not make them.
  const auto link = [](const Path& target, const Path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(target, at);
  };
  struct Case {
    const char* name;
    // Shapes the home; gives the folder the lock files go into.
    std::function<Path(const Path& home)> shape;
    bool ours;
  };
  const Case cases[] = {
      {"own folder",
       [](const Path& home) {
         std::filesystem::create_directories(home / ".orrery" / "runtime");
         return home / ".orrery" / "runtime";
       },
       true},
      {"own link to an own folder",
       [&](const Path& home) {
         std::filesystem::create_directories(home / "kept");
         link(home / "kept", home / ".orrery" / "runtime");
         return home / "kept";
       },
       true},
      {"own .orrery link to an own folder",
       [&](const Path& home) {
         std::filesystem::create_directories(home / "dot" / "runtime");
         // A relative target resolves against the link's own folder, so ".orrery" points at
         // `home/dot`.
         link("dot", home / ".orrery");
         return home / "dot" / "runtime";
       },
       true},
      {"folder of another user",
       [&](const Path& home) {
         std::filesystem::create_directories(home / ".orrery");
         theirs(home / ".orrery" / "runtime");
         return home / ".orrery" / "runtime";
       },
       false},
      {"link to another user's folder",
       [&](const Path& home) {
         theirs(home / "their-runtime");
         link(home / "their-runtime", home / ".orrery" / "runtime");
         return home / "their-runtime";
       },
       false},
      {".orrery a link to another user's folder",
       [&](const Path& home) {
         theirs(home / "their-dot");
         theirs(home / "their-dot" / "runtime");
         link(home / "their-dot", home / ".orrery");
         return home / "their-dot" / "runtime";
       },
       false},
      {"another user's link to an own folder",
       [&](const Path& home) {
         std::filesystem::create_directories(home / "kept");
         link(home / "kept", home / ".orrery" / "runtime");
         (void)::lchown((home / ".orrery" / "runtime").c_str(), test::StandIn::other_uid,
                        test::StandIn::other_uid);
         return home / "kept";
       },
       false},
      {"home of another user (HOME kept by sudo)",
       [&](const Path& home) {
         theirs(home / ".orrery");
         theirs(home / ".orrery" / "runtime");
         // Covers a process whose HOME was carried over into another user's home folder.
         test::StandIn::give_to_other_user(home);
         return home / ".orrery" / "runtime";
       },
       false},
  };
  // Each case gets a fresh home and HOME value, so no case sees another's files or log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    test::LogCapture log;
    const auto folder = c.shape(home.path());
    const std::vector<Path> files{
        folder / "loom-999999.lock",
        folder / "loom-unparseable.lock",
        folder / "loom-text.lock",
    };
    // Three kinds of lock that an owned folder would lose: one naming pid 999999, one with an
    // unreadable time, and one that is not JSON.
    test::write_file(files[0], R"({"pid":999999,"port":1,"startedAt":"2024-03-01T12:34:56Z"})");
    test::write_file(files[1], R"({"pid":999999,"port":1,"startedAt":"yesterday"})");
    test::write_file(files[2], "not json");
    // `remove_locks_of` targets the path derived from HOME, which in the link cases is the link
    // rather than the folder the files were written to.
    remove_locks_of(*runtime_lock_dir(), 999999);
    // Two scans, on top of the removal call, let the test check that the "leaving alone" message
    // is logged only once.
    for (int scan = 0; scan < 2; ++scan) {
      // A scan runs only when `own_lock_dir` gives a folder; either way, another user's files must
      // survive.
      if (const auto dir = own_lock_dir()) {
        (void)read_lock_instances(*dir, std::chrono::system_clock::now());
      }
    }
    for (const auto& file : files) {
      EXPECT_EQ(std::filesystem::exists(file), !c.ours) << file;
    }
    const auto text = log.text();
    // The message names the `.orrery/runtime` path under HOME, not the folder a link resolves to.
    const auto said = fmt::format("leaving lock folder {} alone (",
                                  (home.path() / ".orrery" / "runtime").string());
    const auto first = text.find(said);
    EXPECT_EQ(first != std::string::npos, !c.ours) << text;
    if (first != std::string::npos) {
      // A second search starting past the first match proves the message appears only once.
      EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
    }
  }
}

// HOME wins over USERPROFILE; with neither set, there is no lock folder at all.
TEST(LockDirLocation, HomeThenUserProfile) {
  {
    test::ScopedEnv home("HOME", "/h");
    test::ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(runtime_lock_dir(), std::filesystem::path("/h/.orrery/runtime"));
  }
  {
    test::ScopedEnv home("HOME", std::nullopt);
    test::ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(runtime_lock_dir(), std::filesystem::path("/p/.orrery/runtime"));
  }
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(runtime_lock_dir(), std::nullopt);
}

}  // namespace
}  // namespace orrery::process_discovery
