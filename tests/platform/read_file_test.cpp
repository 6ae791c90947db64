/*
 * Exercises read_file_checked and regular_file_problem on the kinds of thing a path can name:
 * regular files at and over a size cap, links, a folder, a FIFO, a device, dangling and looping
 * links, and a file whose reading fails. read_file_checked returns an outcome with text and an
 * error, and each case checks all three together. The FIFO test with a writer attached checks that
 * the refusal comes at once instead of waiting on the pipe.
 */
#include "platform/read_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ReadFileChecked, SortsWhatIsFoundAtThePath) {
  TempDir dir;
  const auto regular = dir.path() / "regular.json";
  write_file(regular, "{}");
  const auto at_cap = dir.path() / "at-cap";
  // 64 bytes equals the cap passed below and 65 is one over it, so a file exactly at the cap is
  // read.
  write_file(at_cap, std::string(64, 'x'));
  const auto over_cap = dir.path() / "over-cap";
  write_file(over_cap, std::string(65, 'x'));
  const auto folder = dir.path() / "folder";
  fs::create_directory(folder);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  const auto linked = dir.path() / "linked";
  fs::create_symlink(regular, linked);
  const auto loop = dir.path() / "loop";
  // A link that points at itself, so following it can only end in a loop of links.
  fs::create_symlink(loop, loop);

  struct Case {
    fs::path path;
    ReadOutcome outcome;
    std::string text;
    std::string error;
  };
  // Missing stands apart from Unusable, which covers something present but of the wrong kind or
  // size; Failed is kept for a regular file whose reading itself errors.
  const Case cases[] = {
      {regular, ReadOutcome::Read, "{}", ""},
      {at_cap, ReadOutcome::Read, std::string(64, 'x'), ""},
      {linked, ReadOutcome::Read, "{}", ""},
      {dir.path() / "missing", ReadOutcome::Missing, "", "No such file or directory"},
      {over_cap, ReadOutcome::Unusable, "", "larger than 64 bytes"},
      {folder, ReadOutcome::Unusable, "", "a folder, not a regular file"},
      {fifo, ReadOutcome::Unusable, "", "not a regular file"},
      {"/dev/zero", ReadOutcome::Unusable, "", "not a regular file"},
      {dangling, ReadOutcome::Unusable, "", "a symbolic link to nothing"},
      {loop, ReadOutcome::Unusable, "", "a loop of symbolic links"},
      // A regular file whose reading fails: the kernel refuses to read address 0.
      {"/proc/self/mem", ReadOutcome::Failed, "", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The same 64-byte cap in every case; /dev/zero is expected to be refused as not a regular
    // file, with empty text.
    const auto read = read_file_checked(c.path, 64);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.error, c.error);
  }
}

TEST(ReadFileChecked, AFifoWithAWriterIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for it forever.
  test::Process writer("/bin/sh", {"-c", "exec 3>\"$0\"; sleep 30", fifo.string()}, {});
  // The writer sleeps 30 seconds, so a read that waited for it would overrun the 2-second limit
  // checked below.
  const auto start = std::chrono::steady_clock::now();
  const auto read = read_file_checked(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(read.outcome, ReadOutcome::Unusable);
}

TEST(RegularFileProblem, NamesWhatIsWrong) {
  TempDir dir;
  const auto regular = dir.path() / "package";
  write_file(regular, std::string(10, 'p'));
  // A file of exactly the limit gives no problem; one byte less as the limit gives a problem.
  EXPECT_EQ(regular_file_problem(regular, 10), std::nullopt);
  EXPECT_EQ(regular_file_problem(regular, 9), "larger than 9 bytes");
  // Unlike read_file_checked, this names a folder only as "not a regular file".
  EXPECT_EQ(regular_file_problem(dir.path(), 10), "not a regular file");
  EXPECT_EQ(regular_file_problem(dir.path() / "missing", 10), "No such file or directory");
}

}  // namespace
}  // namespace orrery::platform
