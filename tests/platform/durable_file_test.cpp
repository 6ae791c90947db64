/*
 * Checks write_file_durably, which takes a target, a temporary path beside it and the text, and
 * returns an empty result on success or an error or refusal otherwise. The cases cover a temporary
 * name already taken by a link, a dangling link or a stale file, a folder blocking that name, a
 * size cap, and the permissions of new and replaced targets. sync_parent_folder is checked
 * separately for an existing and a missing parent.
 */
#include "platform/durable_file.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(DurableWrite, TheTemporaryNameNeverLeadsElsewhere) {
  TempDir dir;
  const TempDir other;
  const auto target = dir.path() / "settings.json";
  const auto temp = dir.path() / "settings.json.tmp";
  const auto victim = other.path() / "victim";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(victim, temp); }},
      {"a link to nothing", [&] { fs::create_symlink(other.path() / "new-file", temp); }},
      {"a leftover of a crash", [&] { write_file(temp, "half a write"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "someone else's");
    fs::remove(other.path() / "new-file");
    // Each run rebuilds the victim and clears new-file first, so one case's outcome cannot hide
    // another's.
    c.make();
    ASSERT_FALSE(write_file_durably(target, temp, "new text"));
    EXPECT_EQ(read_file(target), "new text");
    EXPECT_EQ(fs::symlink_status(temp).type(), fs::file_type::not_found);
    // Neither the file a link points to nor the path a dangling link names is written or created,
    // so the link was replaced, not followed.
    EXPECT_EQ(read_file(victim), "someone else's");
    EXPECT_FALSE(fs::exists(other.path() / "new-file"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A newly created target gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(DurableWrite, AFolderInTheWayOfTheTemporaryFileFailsAndKeepsTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  write_file(target, "old");
  fs::create_directories(dir.path() / "state.json.tmp" / "inside");
  // A folder at the temporary name cannot be replaced, so the write reports failure and the old
  // target stays as it was.
  EXPECT_TRUE(write_file_durably(target, dir.path() / "state.json.tmp", "new"));
  EXPECT_EQ(read_file(target), "old");
}

TEST(SyncParentFolder, FlushesAnExistingFolderAndReportsAMissingOne) {
  TempDir dir;
  EXPECT_FALSE(sync_parent_folder(dir.path() / "file"));
  EXPECT_EQ(sync_parent_folder(dir.path() / "gone" / "file"),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace orrery::platform

namespace orrery::platform {
namespace {

TEST(DurableWrite, TextTheReaderWouldRefuseIsNeverWritten) {
  test::TempDir dir;
  const auto target = dir.path() / "state.json";
  test::write_file(target, "old");
  // The cap is inclusive: 11 bytes against a limit of 10 are refused before any temporary file
  // exists, while exactly 10 bytes are written.
  EXPECT_EQ(write_file_durably(target, dir.path() / "state.json.tmp", "eleven char", 10),
            WriteRefusal::too_large);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json.tmp"));
  EXPECT_FALSE(write_file_durably(target, dir.path() / "state.json.tmp", "ten chars!", 10));
  EXPECT_EQ(test::read_file(target), "ten chars!");
}

TEST(DurableWrite, AReplacedFileKeepsItsPermissions) {
  test::TempDir dir;
  const auto target = dir.path() / "settings.json";
  test::write_file(target, "old");
  // A replaced file keeps its 0640 mode instead of getting the 0600 a new file would.
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  ASSERT_FALSE(write_file_durably(target, dir.path() / "settings.json.tmp", "new"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace orrery::platform
