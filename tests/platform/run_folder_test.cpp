/*
 * Tests make_run_folder, choose_run_folder, remove_run_folder and own_closed_folder by planting
 * states in a temporary folder and checking either the folder made or the exact refusal. The
 * planted states are folders given to another user, links, open or sticky parents and files in the
 * way. For a refusal, the listing of the temporary folder before and after must match, so a
 * refused attempt leaves nothing behind. Most tests need root, because only root can give a folder
 * to another user. One test forks a child that becomes that user to meet a parent it cannot write
 * into. Removal cases change the folder after it is made and check what remove_run_folder leaves
 * below the base.
 */
#include "platform/run_folder.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The uid and gid given to planted folders and files, used as the owner that differs from the
// running user.
constexpr uid_t other_user = 65534;

// lchown changes a link itself rather than its target; an ASSERT failure here fails the test and
// returns from this helper only.
void give_away(const fs::path& path, fs::perms perms) {
  fs::permissions(path, perms);
  ASSERT_EQ(::lchown(path.c_str(), other_user, other_user), 0) << path;
}

// What a planted state leaves to compare after the attempt: the entries below `root`.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  // Recursive iteration does not follow links to folders by default, so a link is listed once and
  // its target's entries appear only under the target's own name.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string());
  }
  // Sorted because iteration order is unspecified and the listings are compared for equality.
  std::sort(names.begin(), names.end());
  return names;
}

// `plant` lays out `base` (this user's closed folder, in the system's temporary folder) and gives
// the place to try; `refusal` is the expected error with `base` written as {base}, or empty when
// the folder must be made.
struct Planted {
  const char* name;
  std::function<RunFolderPlace(const fs::path& base)> plant;
  const char* refusal;
};

// Searches from the start after each replacement; 6 is the length of "{base}".
std::string with_base(std::string text, const fs::path& base) {
  for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
    text.replace(at, 6, base.string());
  }
  return text;
}

TEST(RunFolder, MadeOnlyAfreshInAFolderOfThisUsersOrASharedStickyOne) {
  // Stops at once when not root, since the cases give folders to other_user.
  ASSERT_EQ(::geteuid(), 0u) << "the table gives folders to another user";
  // Only the tmp cases pass the third field true; with it a parent open to all must be sticky, and
  // without it a parent must be this user's own closed folder.
  const std::vector<Planted> cases{
      {"nothing there yet",
       [](const fs::path& base) {
         return RunFolderPlace{base, "rules"};
       },
       ""},
      {"a link to another user's folder",
       [](const fs::path& base) {
         fs::create_directory(base / "theirs");
         give_away(base / "theirs", fs::perms::all);
         // Any entry already at the name is refused in the same words, whether a link, a folder of
         // either user or a file, so the folder is only ever made fresh.
         fs::create_directory_symlink(base / "theirs", base / "rules");
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"a link to a folder of this user's",
       [](const fs::path& base) {
         fs::create_directory(base / "mine");
         fs::create_directory_symlink(base / "mine", base / "rules");
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"a dangling link",
       [](const fs::path& base) {
         fs::create_directory_symlink(base / "nowhere", base / "rules");
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"a folder of this user's, private",
       [](const fs::path& base) {
         fs::create_directory(base / "rules");
         fs::permissions(base / "rules", fs::perms::owner_all);
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"another user's 0777 folder",
       [](const fs::path& base) {
         fs::create_directory(base / "rules");
         give_away(base / "rules", fs::perms::all);
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"a file in the way",
       [](const fs::path& base) {
         write_file(base / "rules", "x");
         return RunFolderPlace{base, "rules"};
       },
       "cannot create {base}/rules: something is there already"},
      {"missing parents",
       [](const fs::path& base) {
         // Parents are not created: a missing one is refused with the library's message.
         return RunFolderPlace{base / "cache" / "deeper", "rules"};
       },
       "cannot use {base}/cache/deeper: No such file or directory"},
      {"a parent of another user's",
       [](const fs::path& base) {
         fs::create_directory(base / "cache");
         give_away(base / "cache", fs::perms::owner_all);
         return RunFolderPlace{base / "cache", "rules"};
       },
       "cannot use {base}/cache: it belongs to another user"},
      {"a grandparent of another user's (a home kept by sudo)",
       [](const fs::path& base) {
         fs::create_directories(base / "home" / ".cache");
         // The home folder is passable by others but owned by another user; the refusal names it,
         // not .cache, so folders above the parent are checked too.
         give_away(base / "home",
                   fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         return RunFolderPlace{base / "home" / ".cache", "rules"};
       },
       "cannot use {base}/home: it belongs to another user"},
      {"a parent of this user's open to others",
       [](const fs::path& base) {
         fs::create_directory(base / "cache");
         // perms::all is 0777, so this user's folder is still refused because group and others may
         // write.
         fs::permissions(base / "cache", fs::perms::all);
         return RunFolderPlace{base / "cache", "rules"};
       },
       "cannot use {base}/cache: others may write into it"},
      {"a parent that is a link to another user's folder",
       [](const fs::path& base) {
         fs::create_directory(base / "theirs");
         give_away(base / "theirs", fs::perms::owner_all);
         // The refusal names base/theirs, not base/cache, so the parent is judged by the folder
         // its link leads to.
         fs::create_directory_symlink(base / "theirs", base / "cache");
         return RunFolderPlace{base / "cache", "rules"};
       },
       "cannot use {base}/theirs: it belongs to another user"},
      {"a parent that is a link to a closed folder of this user's",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         fs::permissions(base / "real", fs::perms::owner_all);
         // A link to a suitable closed folder is accepted; the path check below expects the folder
         // under canonical(place.parent), the link's target.
         fs::create_directory_symlink(base / "real", base / "cache");
         return RunFolderPlace{base / "cache", "rules"};
       },
       ""},
      {"a parent that is a file",
       [](const fs::path& base) {
         write_file(base / "cache", "x");
         return RunFolderPlace{base / "cache", "rules"};
       },
       "cannot use {base}/cache: it is not a folder"},
      {"a shared sticky parent open to all",
       [](const fs::path& base) {
         fs::create_directory(base / "tmp");
         // 0777 plus the sticky bit; with the third field true such a parent is accepted.
         fs::permissions(base / "tmp", fs::perms::all | fs::perms::sticky_bit);
         return RunFolderPlace{base / "tmp", "rules-0-1", true};
       },
       ""},
      {"a shared parent open to all, not sticky",
       [](const fs::path& base) {
         fs::create_directory(base / "tmp");
         fs::permissions(base / "tmp", fs::perms::all);
         return RunFolderPlace{base / "tmp", "rules-0-1", true};
       },
       "cannot use {base}/tmp: others may write into it"},
      {"a sticky parent not shared",
       [](const fs::path& base) {
         fs::create_directory(base / "tmp");
         fs::permissions(base / "tmp", fs::perms::all | fs::perms::sticky_bit);
         // The same sticky 0777 parent without the third field true is refused, in other words
         // than the shared non-sticky case.
         return RunFolderPlace{base / "tmp", "rules"};
       },
       "cannot use {base}/tmp: it is not this user's own closed folder"},
      {"a relative parent",
       [](const fs::path&) {
         // Refused for being relative, whatever the working folder holds.
         return RunFolderPlace{"cache", "rules"};
       },
       "cannot use cache: it is not an absolute path"},
      {"a name with a slash",
       [](const fs::path& base) {
         // The name must be a single entry: a slash here, or ".." below, is refused.
         return RunFolderPlace{base, "a/rules"};
       },
       "cannot use the name a/rules"},
      {"a name going up",
       [](const fs::path& base) {
         return RunFolderPlace{base, ".."};
       },
       "cannot use the name .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    // Canonical, so expected paths match the paths the code reports after resolving links in the
    // temporary folder's own path.
    const auto base = fs::canonical(temp.path());
    const auto place = c.plant(base);
    // Taken after planting and before the attempt, so the later comparison sees only what the
    // attempt itself changed.
    const auto before = listing(base);
    // A creation mask that would leave the folder unusable is overruled for the folder made.
    const mode_t old_mask = ::umask(0277);
    // With mask 0277, a folder made with mode 0700 would come out as 0500; the 0700 check below
    // shows the mode is set despite the mask.
    const auto made = make_run_folder(place);
    ::umask(old_mask);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(made) << made.error();
      // The reported path lies under the resolved parent, so a parent reached through a link is
      // reported by its target.
      EXPECT_EQ(made->path, fs::canonical(place.parent) / place.name);
      struct stat st {};
      ASSERT_EQ(::lstat(made->path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Masking with 07777 keeps the setuid, setgid and sticky bits, so none of them may be set
      // either.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      // The recorded device and inode must be those lstat reports for the folder at the returned
      // path.
      EXPECT_EQ(made->device, static_cast<std::uint64_t>(st.st_dev));
      EXPECT_EQ(made->inode, static_cast<std::uint64_t>(st.st_ino));
      continue;
    }
    // made->path is streamed only when the assertion fails, that is when a folder was made.
    ASSERT_FALSE(made) << made->path;
    EXPECT_EQ(made.error(), with_base(c.refusal, base));
    // Nothing was made, written or taken away.
    EXPECT_EQ(listing(base), before);
  }
}

// Run as another user, whose parent folder it may not write into.
TEST(RunFolder, AParentThisUserMayNotWriteIntoIsPassedOver) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir temp;
  const auto parent = fs::canonical(temp.path()) / "cache";
  fs::create_directory(parent);
  // Both folders go to other_user, the temporary folder as 0700 and cache as 0500, so as that user
  // cache passes the ownership checks yet nothing can be made in it.
  give_away(temp.path(), fs::perms::owner_all);
  give_away(parent, fs::perms::owner_read | fs::perms::owner_exec);
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  // Forked so that only the child becomes other_user; the parent stays root to read the result.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string said = "could not become the other user";
    // setgid comes first: after setuid the process could no longer change its group.
    if (::setgid(other_user) == 0 && ::setuid(other_user) == 0) {
      // The first place cannot be written into; the second is the child's own writable temporary
      // folder, and the result and each reason return as lines over the pipe.
      const auto chosen = choose_run_folder({{parent, "rules"}, {parent.parent_path(), "rules"}});
      said = chosen.folder ? chosen.folder->path.string() : "none";
      for (const auto& reason : chosen.passed_over) {
        said += "\n" + reason;
      }
    }
    (void)!::write(channel[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string said;
  char buffer[512];
  // Reads until end of file, which comes only because the parent closed its write end above and
  // the child exits.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  // The folder came from the second place, with one reason for the first: Permission denied from
  // trying to make it there.
  EXPECT_EQ(said, (parent.parent_path() / "rules").string() + "\ncannot create " +
                      (parent / "rules").string() + ": Permission denied");
  // Checked as root, so the 0500 mode of the parent does not hide the result.
  EXPECT_FALSE(fs::exists(parent / "rules"));
}

TEST(RunFolder, ChoosingTakesTheFirstPlaceThatWorksAndSaysWhyOthersDidNot) {
  TempDir temp;
  const auto base = fs::canonical(temp.path());
  fs::create_directory(base / "taken");
  // A missing parent and a taken name are refused, the third place works, and the fourth must not
  // be tried.
  const auto chosen = choose_run_folder(
      {{base / "missing", "rules"}, {base, "taken"}, {base, "rules"}, {base, "later"}});
  ASSERT_TRUE(chosen.folder);
  EXPECT_EQ(chosen.folder->path, base / "rules");
  EXPECT_EQ(chosen.passed_over,
            (std::vector<std::string>{
                "cannot use " + (base / "missing").string() + ": No such file or directory",
                "cannot create " + (base / "taken").string() + ": something is there already"}));
  // Nothing at "later" shows choosing stopped at the first success.
  EXPECT_FALSE(fs::exists(base / "later"));

  // With no place working, there is no folder and the one refusal is kept.
  const auto none = choose_run_folder({{base / "missing", "rules"}});
  EXPECT_FALSE(none.folder);
  EXPECT_EQ(none.passed_over.size(), 1u);
}

// What is in the folder, or what is at its name, at exit; what must be left.
struct AtExit {
  const char* name;
  std::function<void(const RunFolder& folder)> change;
  std::vector<std::string> left;  // below the base, after removal
};

TEST(RunFolder, RemovedOnlyWhileItIsTheFolderMadeWithOnlyThisUsersFilesInIt) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::vector<AtExit> cases{
      {"the engine's files",
       [](const RunFolder& folder) {
         // Only this user's plain files: the folder and all of them are removed, leaving nothing
         // below the base.
         write_file(folder.path / "ContentRuleList-top-0", "x");
         write_file(folder.path / "ContentRuleList-top-1", "y");
       },
       {}},
      {"another user's file inside",
       [](const RunFolder& folder) {
         write_file(folder.path / "mine", "x");
         write_file(folder.path / "theirs", "y");
         // Only the other user's file is left; this user's file is removed and the folder stays.
         ASSERT_EQ(::chown((folder.path / "theirs").c_str(), other_user, other_user), 0);
       },
       {"rules", "rules/theirs"}},
      {"a link inside to a file elsewhere",
       [](const RunFolder& folder) {
         write_file(folder.path.parent_path() / "elsewhere", "kept");
         // The link is left in place and its target outside the folder is untouched.
         fs::create_symlink(folder.path.parent_path() / "elsewhere", folder.path / "link");
       },
       {"elsewhere", "rules", "rules/link"}},
      {"a folder inside",
       [](const RunFolder& folder) {
         // A folder inside keeps its file and the run folder itself.
         fs::create_directory(folder.path / "sub");
         write_file(folder.path / "sub" / "file", "kept");
       },
       {"rules", "rules/sub", "rules/sub/file"}},
      {"another folder put at its name",
       [](const RunFolder& folder) {
         // Neither the renamed original nor the new folder put at its name is removed, and the new
         // folder's file stays.
         fs::rename(folder.path, folder.path.parent_path() / "moved");
         fs::create_directory(folder.path);
         write_file(folder.path / "theirs", "kept");
       },
       {"moved", "rules", "rules/theirs"}},
      {"a link put at its name",
       [](const RunFolder& folder) {
         fs::rename(folder.path, folder.path.parent_path() / "moved");
         // The name now leads through a link to the original folder, yet nothing is removed
         // through it: moved/file stays and is read back below.
         fs::create_directory_symlink(folder.path.parent_path() / "moved", folder.path);
         write_file(folder.path / "file", "kept");
       },
       {"moved", "moved/file", "rules"}},
      {"given to another user",
       [](const RunFolder& folder) {
         write_file(folder.path / "file", "kept");
         // Once the folder belongs to another user, it is left with its contents.
         ASSERT_EQ(::chown(folder.path.c_str(), other_user, other_user), 0);
       },
       {"rules", "rules/file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const auto base = fs::canonical(temp.path());
    const auto made = make_run_folder({base, "rules"});
    ASSERT_TRUE(made) << made.error();
    c.change(*made);
    remove_run_folder(*made);
    EXPECT_EQ(listing(base), c.left);
    // Only the link case leaves moved/file; its text shows it was neither removed nor rewritten.
    if (fs::exists(base / "moved" / "file")) {
      EXPECT_EQ(read_file(base / "moved" / "file"), "kept");
    }
  }
}

}  // namespace
}  // namespace orrery::platform

namespace orrery::platform {
namespace {

// The runtime folder handed to the toolkit: this user's own, closed, reached through links only
// to such a folder.
TEST(OwnClosedFolder, OnlyThisUsersOwnClosedFolderIsTheRuntimeFolder) {
  if (::geteuid() != 0) {
    // Skipped, not failed, when not root.
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  TempDir scratch;
  const auto base = fs::canonical(scratch.path());
  // Closed to 0700, so base itself is this user's own closed folder.
  fs::permissions(base, fs::perms::owner_all);
  const struct Case {
    const char* name;
    std::function<fs::path()> plant;
    bool usable;
  } cases[] = {
      {"own closed folder", [&] { return base; }, true},
      {"link to it",
       [&] {
         // The link sits beside base, outside the temporary folder, so it is removed by hand at
         // the end of the test.
         fs::create_directory_symlink(base, base.parent_path() / (base.filename().string() + "-l"));
         return base.parent_path() / (base.filename().string() + "-l");
       },
       true},
      {"own folder open to others",
       [&] {
         fs::create_directory(base / "open");
         // 0755: others may only read and pass through, yet the folder is still refused.
         fs::permissions(base / "open", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
         return base / "open";
       },
       false},
      {"another user's closed folder",
       [&] {
         fs::create_directory(base / "theirs");
         give_away(base / "theirs", fs::perms::owner_all);
         return base / "theirs";
       },
       false},
      {"a file",
       [&] {
         write_file(base / "file", "x");
         return base / "file";
       },
       false},
      {"missing", [&] { return base / "missing"; }, false},
      {"relative", [] { return fs::path("run/user"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = c.plant();
    const auto own = own_closed_folder(dir);
    EXPECT_EQ(own.ok(), c.usable) << (own ? std::string() : own.error());
  }
  // Removes the link made outside the temporary folder.
  fs::remove(base.parent_path() / (base.filename().string() + "-l"));
}

}  // namespace
}  // namespace orrery::platform
