/*
 * Checks the clean-up of this program's interrupted update files and the hold that protects a file
 * still being written. remove_own_leftovers takes a folder, a name prefix and a suffix length, and
 * returns how many files it removed. The tests lay out names around that pattern and file kinds
 * that match it by name alone. WriteHold::take succeeds only on an existing regular file, and
 * while a hold lives the clean-up skips that file.
 */
#include "platform/install_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

namespace fs = std::filesystem;

TEST(OwnLeftovers, OnlyThisUsersRegularFilesOfTheExactPatternGo) {
  const test::TempDir dir;
  const test::TempDir elsewhere;
  const auto outside = elsewhere.path() / "precious";
  test::write_file(outside, "not ours to remove");

  enum class Kind { file, link, folder, fifo, foreign_file };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  // Only the exact prefix followed by exactly six letters or digits qualifies; five or seven
  // characters, a hyphen, an empty suffix, another prefix or a missing leading dot all keep the
  // file.
  const Case cases[] = {
      {".orrery-desktop.update-Ab12Cd", Kind::file, true},
      {".orrery-desktop.update-zz99yy", Kind::file, true},
      {".orrery-desktop.update-Ab12C", Kind::file, false},
      {".orrery-desktop.update-Ab12Cd7", Kind::file, false},
      {".orrery-desktop.update-Ab-2Cd", Kind::file, false},
      {".orrery-desktop.update-", Kind::file, false},
      {".other-program.update-Ab12Cd", Kind::file, false},
      {"orrery-desktop.update-Ab12Cd", Kind::file, false},
      {".orrery-desktop.update-L1nk00", Kind::link, false},
      {".orrery-desktop.update-folder", Kind::folder, false},
      {".orrery-desktop.update-fifo00", Kind::fifo, false},
      {".orrery-desktop.update-Other0", Kind::foreign_file, false},
  };
  // Making a file that belongs to another user needs root, so the foreign case is only set up and
  // checked when running as root.
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    switch (c.kind) {
      case Kind::file:
        test::write_file(path, "half a download");
        break;
      case Kind::link:
        fs::create_symlink(outside, path);
        break;
      case Kind::folder:
        fs::create_directory(path);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::foreign_file:
        // Another user's file needs root to make; without it the case is left out.
        if (root) {
          test::write_file(path, "someone else's");
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
    }
  }

  // Only the two well-formed regular files of this user count, so the result is 2; the link,
  // folder and fifo match by name but not by kind.
  EXPECT_EQ(remove_own_leftovers(dir.path(), ".orrery-desktop.update-", 6), 2);
  for (const auto& c : cases) {
    if (c.kind == Kind::foreign_file && !root) {
      continue;
    }
    // symlink_status looks at the link itself, so the check sees the link as present whether or
    // not its target exists.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / c.name)), !c.removed) << c.name;
  }
  // The link was not followed: the file it points to is untouched.
  EXPECT_EQ(test::read_file(outside), "not ours to remove");
  // A folder that is not there removes nothing.
  EXPECT_EQ(remove_own_leftovers(dir.path() / "missing", ".orrery-desktop.update-", 6), 0);
}

// A file another running copy still writes is held; the clean-up leaves it until the hold ends.
TEST(OwnLeftovers, AHeldFileStaysUntilItsHoldEnds) {
  const test::TempDir dir;
  const auto staged = dir.path() / ".orrery-desktop.update-Ab12Cd";
  test::write_file(staged, "half a download");
  {
    auto hold = WriteHold::take(staged);
    ASSERT_TRUE(hold) << hold.error();
    // The only matching file is held, so it is skipped and nothing is counted.
    EXPECT_EQ(remove_own_leftovers(dir.path(), ".orrery-desktop.update-", 6), 0);
    EXPECT_TRUE(fs::exists(staged));
  }
  // The hold is released at the end of the block, so the same file is now removed and counted.
  EXPECT_EQ(remove_own_leftovers(dir.path(), ".orrery-desktop.update-", 6), 1);
  EXPECT_FALSE(fs::exists(staged));
  // A name that is gone, or a link, is not held.
  EXPECT_FALSE(WriteHold::take(staged));
  // A link at the name, even one to a path that does not exist, cannot be held.
  fs::create_symlink(dir.path() / "elsewhere", staged);
  EXPECT_FALSE(WriteHold::take(staged));
}

}  // namespace
}  // namespace orrery::platform
