/*
 * Tests the logging module: line formatting, which levels are enabled, facade calls that skip work
 * below Info, the choice of a per-user log folder, and FileSink's checks and size rule.
 * FileSink::open takes a folder and a base name and refuses, saying why, any folder or file that
 * another user could control. open_first_usable tries candidate folders in order and collects each
 * refusal. The sink starts its file afresh before a line would pass the size limit. Several cases
 * hand files to another user with chown, which needs root.
 */
#include "logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.hpp"

namespace orrery::logging {
namespace {

using namespace std::chrono;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(LogLine, FormatsUtcDateTimeTargetAndLevel) {
  // 2026-03-05 07:08:09 UTC, whatever the local time zone says.
  const ScopedEnv tz("TZ", "America/Los_Angeles");
  // The 999 milliseconds are dropped, not rounded, so the line still shows 07:08:09.
  const auto when =
      sys_days{year{2026} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
  EXPECT_EQ(format_line(when, target::sidecar, Level::Warn, "hello"),
            "[2026-03-05][07:08:09][orrery_desktop_lib::sidecar][WARN] hello\n");
  // An empty message still gets the space after the level tag and the final newline.
  EXPECT_EQ(format_line(when, target::root, Level::Error, ""),
            "[2026-03-05][07:08:09][orrery_desktop_lib][ERROR] \n");
  EXPECT_EQ(format_line(when, target::settings, Level::Info, "a b"),
            "[2026-03-05][07:08:09][orrery_desktop_lib::preferences::settings][INFO] a b\n");
}

TEST(LogLevel, InfoAndAboveOnly) {
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
}

// An argument that counts each time fmt formats it, to show whether a disabled record is formatted
// at all.
struct Countable {
  int* formatted;
};

}  // namespace
}  // namespace orrery::logging

// Declared at global scope with the qualified name, because the specialisation cannot sit inside
// orrery::logging; it bumps the counter and then prints "counted".
template <>
struct fmt::formatter<orrery::logging::Countable> : fmt::formatter<std::string_view> {
  auto format(const orrery::logging::Countable& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace orrery::logging {
namespace {

// The sink is installed for this test only and removed with install_sink(nullptr) before the file
// is read.
TEST(LogFacade, DebugRecordsAreNeverFormattedNorWritten) {
  TempDir dir;
  auto sink = FileSink::open(dir.path(), "orrery");
  ASSERT_TRUE(sink) << sink.error();
  install_sink(std::move(*sink));
  int formatted = 0;
  debug(target::sidecar, "[sidecar stdout] {}", Countable{&formatted});
  trace(target::sidecar, "{}", Countable{&formatted});
  info(target::sidecar, "[sidecar] {}", Countable{&formatted});
  install_sink(nullptr);
  // Only the info call formatted its argument, so debug and trace skip the formatting as well as
  // the writing.
  EXPECT_EQ(formatted, 1);
  const auto text = read_file(dir.path() / "orrery.log");
  EXPECT_EQ(text.find("stdout"), std::string::npos);
  EXPECT_NE(text.find("][orrery_desktop_lib::sidecar][INFO] [sidecar] counted\n"),
            std::string::npos);
}

// Candidates come in this order. First is LOCALAPPDATA/Orrery/Logs when the variable is set; an
// empty value gives the relative Orrery/Logs, and the \xff\xfe value is skipped. Next is
// XDG_STATE_HOME/orrery/logs when that path is absolute, otherwise HOME/.local/state/orrery/logs
// when HOME is non-empty. Last is the per-user temporary folder.
TEST(LogDir, CandidatesArePerUser) {
  struct Case {
    std::optional<std::string> local_app_data;
    std::optional<std::string> state_home;
    std::optional<std::string> home;
    std::vector<std::string> expected;
  };
  // The temporary fallback carries the effective uid in its name, so each user gets a separate
  // folder.
  const std::string per_user_tmp = fmt::format("/tmp/orrery-logs-{}", ::geteuid());
  const Case cases[] = {
      {"/home/u/AppData/Local",
       std::nullopt,
       "/home/u",
       {"/home/u/AppData/Local/Orrery/Logs", "/home/u/.local/state/orrery/logs", per_user_tmp}},
      {"",
       std::nullopt,
       "/home/u",
       {"Orrery/Logs", "/home/u/.local/state/orrery/logs", per_user_tmp}},
      {std::nullopt, std::nullopt, "/home/u", {"/home/u/.local/state/orrery/logs", per_user_tmp}},
      {std::string("\xff\xfe"),
       std::nullopt,
       "/home/u",
       {"/home/u/.local/state/orrery/logs", per_user_tmp}},
      {std::nullopt, "/srv/state", "/home/u", {"/srv/state/orrery/logs", per_user_tmp}},
      // Relative base folders are invalid by the base-directory rules.
      {std::nullopt, "state", "/home/u", {"/home/u/.local/state/orrery/logs", per_user_tmp}},
      {std::nullopt, std::nullopt, std::nullopt, {per_user_tmp}},
      {std::nullopt, std::nullopt, "", {per_user_tmp}},
  };
  // TMPDIR is cleared so that the fallback lies under /tmp; at the end it is set to show that the
  // fallback follows it.
  const ScopedEnv tmp("TMPDIR", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_app_data.value_or("unset") + " " + c.state_home.value_or("unset") + " " +
                 c.home.value_or("unset"));
    const ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    const ScopedEnv state("XDG_STATE_HOME", c.state_home);
    const ScopedEnv home("HOME", c.home);
    std::vector<std::string> got;
    for (const auto& dir : log_dir_candidates()) {
      got.push_back(dir.string());
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(log_dir(), std::filesystem::path(c.expected.front()));
  }
  const ScopedEnv other_tmp("TMPDIR", "/var/tmp/x");
  const ScopedEnv unset("HOME", std::nullopt);
  // With HOME unset, the folder under the new TMPDIR is chosen.
  EXPECT_EQ(log_dir(),
            std::filesystem::path(fmt::format("/var/tmp/x/orrery-logs-{}", ::geteuid())));
}

TEST(LogDir, AnUnusableFolderPassesToTheNextAndSaysWhy) {
  TempDir base;
  const auto taken = base.path() / "taken";
  std::filesystem::create_directory(taken);
  // The folder exists but belongs to another user, so it must be refused; this chown succeeds only
  // for root.
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  const auto blocked = base.path() / "blocked";
  // A file where a parent folder belongs makes blocked/logs impossible to create.
  write_file(blocked, "a file where the folder belongs");
  const auto usable = base.path() / "usable";

  // The candidates are tried in order. Each refusal lands in skipped, and the first usable folder,
  // created because it does not exist yet, gets orrery.log.
  auto opened = open_first_usable({taken, blocked / "logs", usable}, "orrery");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sink->path(), usable / "orrery.log");
  ASSERT_EQ(opened->skipped.size(), 2u);
  EXPECT_EQ(opened->skipped[0], "cannot use " + taken.string() + ": it belongs to another user");
  EXPECT_NE(opened->skipped[1].find(blocked.string()), std::string::npos) << opened->skipped[1];

  // When no candidate can be used, the error is a fixed prefix followed by the refusal.
  const auto none = open_first_usable({taken}, "orrery");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no usable log folder: cannot use " + taken.string() + ": it belongs to another user");
}

// The log goes only where nobody else can move or replace its folder: a temporary folder that
// others may write into must be sticky, and be root's or this user's.
TEST(LogDir, ASharedFolderMustBeStickyAndRootsOrOurs) {
  struct Case {
    const char* name;
    unsigned mode;
    bool others;
    const char* refusal;  // empty when used
  };
  // 0700 is private and passes, and 01777 passes only because of its sticky bit. Ownership by
  // another user is what gets reported in the 0777 case, so the owner check comes before the write
  // check.
  const Case cases[] = {
      {"sticky, open to all, ours", 01777, false, ""},
      {"closed, ours", 0700, false, ""},
      {"open to all, not sticky", 0777, false, "others may write into it"},
      {"open to all, not sticky, another user's", 0777, true, "it belongs to another user"},
      {"sticky, open to all, another user's", 01777, true, "it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handing the folder to another user needs root, so those cases are skipped for other users.
    if (c.others && ::getuid() != 0) {
      continue;
    }
    TempDir base;
    const auto tmp = base.path() / "tmp";
    std::filesystem::create_directory(tmp);
    if (c.others) {
      ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(tmp.c_str(), c.mode), 0);
    // The log folder lies inside tmp, so the refusal is about tmp's mode and owner, and nothing is
    // created on refusal.
    const auto logs = tmp / "orrery-logs-0";
    auto sink = FileSink::open(logs, "orrery");
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(sink) << sink.error();
      continue;
    }
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "cannot use " + tmp.string() + ": " + c.refusal);
    EXPECT_FALSE(std::filesystem::exists(logs));
  }
}

// The file holds `existing` bytes; then one line of `line_bytes` is written.
struct SizeCase {
  std::uint64_t existing;
  std::size_t line_bytes;
  bool starts_new_file;
};

class LogSizeRule : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogSizeRule, DeletesTheFileBeforeALineWouldPassTheLimit) {
  const auto& c = GetParam();
  TempDir dir;
  const auto path = dir.path() / "orrery.log";
  write_file(path, std::string(c.existing, 'x'));
  auto sink = FileSink::open(dir.path(), "orrery");
  ASSERT_TRUE(sink) << sink.error();
  // The line is line_bytes long, counting its newline.
  const std::string line = std::string(c.line_bytes - 1, 'y') + "\n";
  (*sink)->write(line);
  const auto size = std::filesystem::file_size(path);
  if (c.starts_new_file) {
    EXPECT_EQ(size, line.size());
    EXPECT_EQ(read_file(path), line);
  } else {
    EXPECT_EQ(size, c.existing + line.size());
  }
  // The sink's own byte count must match the file on disk.
  EXPECT_EQ((*sink)->size(), size);
}

// The cases place the limit at 10,485,760 bytes, and a file may reach it exactly but not pass it.
// 10,485,700 + 60 lands on it and is kept, while + 100 would pass it and starts a new file. A line
// longer than the limit goes into an empty file as it is, but after 5 bytes it first empties the
// file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogSizeRule,
    ::testing::Values(SizeCase{10'485'700, 100, true}, SizeCase{10'485'700, 60, false},
                      SizeCase{10'485'760 - 10, 10, false}, SizeCase{10'485'760 - 10, 11, true},
                      // A line longer than the limit is written whole.
                      SizeCase{0, 10'485'761, false}, SizeCase{5, 10'485'761, true}));

// A file already at max_file_bytes is emptied when it is opened, not at the first write.
TEST(LogSizeRule, FullFileFoundAtStartIsDeletedFirst) {
  TempDir dir;
  const auto path = dir.path() / "orrery.log";
  write_file(path, std::string(max_file_bytes, 'x'));
  auto sink = FileSink::open(dir.path(), "orrery");
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  (*sink)->write("first\n");
  EXPECT_EQ(read_file(path), "first\n");
}

// One byte below the limit is left as it is when the file is opened.
TEST(LogSizeRule, FileJustBelowTheLimitIsKeptAtStart) {
  TempDir dir;
  const auto path = dir.path() / "orrery.log";
  write_file(path, std::string(max_file_bytes - 1, 'x'));
  auto sink = FileSink::open(dir.path(), "orrery");
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_EQ(std::filesystem::file_size(path), max_file_bytes - 1);
}

// The user id that files are given so they count as another user's.
constexpr uid_t other_user = 65534;

// lchown changes the link itself and not its target, so a link can belong to another user while it
// points at a folder of this user's.
void given_away(const std::filesystem::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), other_user, other_user), 0) << path;
}

// A log folder that is a link of the user's own to a folder of the user's own is used, as links
// to the file and on the way to it are; a link of another user's, or to another user's folder,
// and a file are refused.
TEST(LogFolder, FollowsOnlyAnOwnLinkToAnOwnFolder) {
  namespace fs = std::filesystem;
  // needs_root marks the cases that call given_away; these are skipped unless running as root.
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> plant;
    bool used;
    bool needs_root;
  };
  const Case cases[] = {
      {"own link to an own folder",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         fs::create_directory_symlink(base / "real", base / "logs");
       },
       true, false},
      {"own relative link to an own folder",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         // A relative target, resolved from the link's own folder.
         fs::create_directory_symlink("real", base / "logs");
       },
       true, false},
      {"a file", [](const fs::path& base) { write_file(base / "logs", "not a folder"); }, false,
       false},
      {"own link to another user's folder",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         given_away(base / "real");
         fs::create_directory_symlink(base / "real", base / "logs");
       },
       false, true},
      {"another user's link to an own folder",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         fs::create_directory_symlink(base / "real", base / "logs");
         given_away(base / "logs");
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::getuid() != 0) {
      continue;
    }
    TempDir dir;
    c.plant(dir.path());
    auto sink = FileSink::open(dir.path() / "logs", "orrery");
    EXPECT_EQ(static_cast<bool>(sink), c.used) << (sink ? std::string() : sink.error());
    // A used folder must put the line into real/orrery.log and leave logs a link, so the sink
    // wrote through the link and did not replace it.
    if (sink) {
      (*sink)->write("line\n");
      EXPECT_EQ(read_file(dir.path() / "real" / "orrery.log"), "line\n");
      EXPECT_TRUE(fs::is_symlink(dir.path() / "logs"));
    }
  }
}

TEST(LogFolder, CreatedPrivateWithParents) {
  TempDir dir;
  const auto logs = dir.path() / "Orrery" / "Logs";
  auto sink = FileSink::open(logs, "orrery");
  ASSERT_TRUE(sink) << sink.error();
  // The new folders are made with owner-only permissions; only the last folder's bits are checked.
  const auto perms = std::filesystem::status(logs).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(logs / "orrery.log"));
}

// What is at the log's name decides where lines go: the writer's rule for links, and only a
// regular file of this user's. `plant` lays it out in `logs` (this user's private log folder)
// with `elsewhere` beside it; `written` is the file that must get the lines, or empty when the
// log folder is refused with `refusal`.
struct PlantedLog {
  const char* name;
  std::function<void(const std::filesystem::path& logs, const std::filesystem::path& elsewhere)>
      plant;
  const char* written;  // relative to `elsewhere`, "." for the log's own name, "" when refused
  const char* refusal;
};

TEST(LogFile, OnlyThisUsersFileIsWrittenThroughALink) {
  namespace fs = std::filesystem;
  // A dangling link is judged by the folder it points into. One into another user's world-writable
  // folder is refused and nothing is created there, while one into this user's folder creates the
  // file at the link's target.
  const std::vector<PlantedLog> cases{
      {"a link to another user's file",
       [](const fs::path& logs, const fs::path& elsewhere) {
         write_file(elsewhere / "theirs", "their text\n");
         given_away(elsewhere / "theirs");
         fs::create_symlink(elsewhere / "theirs", logs / "orrery.log");
       },
       "", "it is a link to another user's file, which is not written"},
      {"a relative link through a second link to another user's file",
       [](const fs::path& logs, const fs::path& elsewhere) {
         write_file(elsewhere / "theirs", "their text\n");
         given_away(elsewhere / "theirs");
         fs::create_symlink(elsewhere / "theirs", logs / "hop");
         fs::create_symlink("hop", logs / "orrery.log");
       },
       "", "it is a link to another user's file, which is not written"},
      {"a dangling link into another user's open folder",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_directory(elsewhere / "their-folder");
         fs::permissions(elsewhere / "their-folder", fs::perms::all);
         given_away(elsewhere / "their-folder");
         fs::create_symlink(elsewhere / "their-folder" / "new.log", logs / "orrery.log");
       },
       "", "it is a link to another user's file, which is not written"},
      {"another user's plain file",
       [](const fs::path& logs, const fs::path&) {
         write_file(logs / "orrery.log", "their text\n");
         given_away(logs / "orrery.log");
       },
       "", "it is another user's file, which is not written"},
      {"a FIFO",
       [](const fs::path& logs, const fs::path&) {
         ASSERT_EQ(::mkfifo((logs / "orrery.log").c_str(), 0600), 0);
       },
       "", "it is not a regular file"},
      {"a link to a folder",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_directory(elsewhere / "folder");
         fs::create_directory_symlink(elsewhere / "folder", logs / "orrery.log");
       },
       "", "it is not a regular file"},
      {"a link to this user's file",
       [](const fs::path& logs, const fs::path& elsewhere) {
         write_file(elsewhere / "mine.log", "earlier\n");
         fs::create_symlink(elsewhere / "mine.log", logs / "orrery.log");
       },
       "mine.log", ""},
      {"a dangling link into this user's folder",
       [](const fs::path& logs, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "new.log", logs / "orrery.log");
       },
       "new.log", ""},
      {"this user's plain file", [](const fs::path&, const fs::path&) {}, ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const auto logs = base.path() / "logs";
    const auto elsewhere = base.path() / "elsewhere";
    // The second argument copies base's attributes onto logs, and the permissions call then makes
    // logs owner-only, the private folder that the cases assume.
    fs::create_directory(logs, base.path());
    fs::permissions(logs, fs::perms::owner_all);
    fs::create_directory(elsewhere);
    c.plant(logs, elsewhere);
    // Kept so it can be compared after the writes, to prove the other user's file was left
    // unchanged.
    const auto theirs_before =
        fs::exists(elsewhere / "theirs") ? read_file(elsewhere / "theirs") : "";

    // The folder "next" receives the lines when logs is refused, and the refusal is recorded in
    // skipped.
    auto opened = open_first_usable({logs, base.path() / "next"}, "orrery");
    ASSERT_TRUE(opened) << opened.error();
    if (std::string(c.written).empty()) {
      ASSERT_EQ(opened->skipped.size(), 1u);
      EXPECT_EQ(opened->skipped[0],
                fmt::format("cannot open {}: {}", (logs / "orrery.log").string(), c.refusal));
      EXPECT_EQ(opened->sink->path(), base.path() / "next" / "orrery.log");
      opened->sink->write("line\n");
      EXPECT_EQ(read_file(base.path() / "next" / "orrery.log"), "line\n");
      // Nothing of the other user's was written or made.
      if (fs::exists(elsewhere / "theirs")) {
        EXPECT_EQ(read_file(elsewhere / "theirs"), theirs_before);
      }
      EXPECT_FALSE(fs::exists(elsewhere / "their-folder" / "new.log"));
      continue;
    }
    EXPECT_TRUE(opened->skipped.empty()) << opened->skipped.front();
    EXPECT_EQ(opened->sink->path(), logs / "orrery.log");
    // In the link cases the line must land in the link's target, appended to whatever was already
    // there.
    const auto file = std::string(c.written) == "." ? logs / "orrery.log" : elsewhere / c.written;
    const auto before = fs::exists(file) ? read_file(file) : "";
    opened->sink->write("line\n");
    EXPECT_EQ(read_file(file), before + "line\n");
    const bool linked = std::string(c.written) != ".";
    // The link at the log's name must remain a link; only the plain-file case has none.
    EXPECT_EQ(fs::is_symlink(logs / "orrery.log"), linked);
  }
}

// Starting the file afresh at the limit replaces the file a link leads to, never the link, and
// never through a link put in its place meanwhile.
TEST(LogFile, StartingAfreshKeepsTheLinkAndMakesAFreshFile) {
  namespace fs = std::filesystem;
  TempDir base;
  fs::create_directory(base.path() / "logs");
  fs::permissions(base.path() / "logs", fs::perms::owner_all);
  const auto mine = base.path() / "mine.log";
  write_file(mine, "");
  fs::create_symlink(mine, base.path() / "logs" / "orrery.log");
  // With a 16-byte limit, two 11-byte lines would reach 22 bytes, so the second write starts the
  // file afresh.
  auto sink = FileSink::open(base.path() / "logs", "orrery", 16);
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->write("0123456789\n");
  (*sink)->write("abcdefghij\n");
  EXPECT_TRUE(fs::is_symlink(base.path() / "logs" / "orrery.log"));
  // mine.log holds only the second line while orrery.log is still a link, so the fresh file was
  // made at the link's target.
  EXPECT_EQ(read_file(mine), "abcdefghij\n");

  // Someone else's file linked in where the fresh file goes: the next start afresh refuses it.
  const auto theirs = base.path() / "theirs";
  write_file(theirs, "their text\n");
  given_away(theirs);
  // mine now links to theirs, and the next write (11 + 11 > 16) starts afresh, which must neither
  // truncate nor write theirs.
  fs::remove(mine);
  fs::create_symlink(theirs, mine);
  (*sink)->write("0123456789\n");
  EXPECT_EQ(read_file(theirs), "their text\n");
}

TEST(LogFile, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  // A 4096-byte limit makes the file start afresh many times during the run, so the fresh starts
  // and the appends happen across threads at once.
  auto opened = FileSink::open(dir.path(), "orrery", 4096);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<FileSink> sink = std::move(*opened);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 500; ++i) {
        // Each line is 59 characters plus its newline: "thread t line nnnn " is 19 characters,
        // followed by 40 z's.
        sink->write(fmt::format("thread {} line {:04} {}\n", t, i, std::string(40, 'z')));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto text = read_file(dir.path() / "orrery.log");
  // The file never passes the limit, even with four writers.
  EXPECT_LE(text.size(), 4096u);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Every line must end in a newline and be exactly 59 characters long, so no line was split or
    // run into another.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start, 59u) << text.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace orrery::logging
