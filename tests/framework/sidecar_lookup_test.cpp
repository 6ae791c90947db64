/*
 * Checks how find_sidecar_in chooses the runtime executable. It looks first in the executable's
 * own folder and then in a folder given relative to it, and a file that cannot be run does not
 * count. Each case builds a fresh prefix through Layout and places orrery-server with chosen
 * permissions. It then compares the path that comes back or, when nothing is found, checks that
 * the error names every place that was searched.
 */
#include "framework/child_process.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

namespace fs = std::filesystem;

// A prefix laid out like an install (bin/ and lib/orrery-desktop/), with runtimes placed by case.
struct Layout {
  test::TempDir prefix;
  fs::path bin() const { return prefix.path() / "bin"; }
  // Matches the relative folder "../lib/orrery-desktop" that the lookup resolves from bin().
  fs::path lib() const { return prefix.path() / "lib" / "orrery-desktop"; }
  // Writes a one-line shell stub and then sets exactly the given permission bits, so a case can
  // show a file that exists but cannot be run.
  void place(const fs::path& dir, fs::perms mode) const {
    fs::create_directories(dir);
    test::write_file(dir / "orrery-server", "#!/bin/sh\n");
    fs::permissions(dir / "orrery-server", mode);
  }
};

// Only the owner can execute with these bits, and not_executable has no execute bit at all, so the
// two differ only in whether the file may be run.
constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto not_executable = fs::perms::owner_read | fs::perms::owner_write;

TEST(SidecarLookup, FindsTheRuntimeBesideTheExecutableOrInTheInstalledFolder) {
  struct Case {
    const char* name;
    std::optional<fs::perms> beside;
    std::optional<fs::perms> installed;
    const char* expected;  // "bin", "lib" or nothing found
  };
  // Each row gives the permissions placed in bin and in lib, where nullopt places nothing, and the
  // folder whose file must come back. "beside not executable" shows that a file in bin that cannot
  // be run makes the search fall through to lib.
  const Case cases[] = {
      {"build folder", executable, std::nullopt, "bin"},
      {"installed", std::nullopt, executable, "lib"},
      {"beside wins", executable, executable, "bin"},
      {"beside not executable", not_executable, executable, "lib"},
      {"nowhere", std::nullopt, std::nullopt, nullptr},
      {"installed not executable", std::nullopt, not_executable, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout;
    // bin must exist even when it is empty, because the lookup starts from it.
    fs::create_directories(layout.bin());
    if (c.beside) {
      layout.place(layout.bin(), *c.beside);
    }
    if (c.installed) {
      layout.place(layout.lib(), *c.installed);
    }
    // The third argument is resolved against the first, which reaches layout.lib().
    const auto found = find_sidecar_in(layout.bin(), "orrery-server", "../lib/orrery-desktop");
    if (c.expected == nullptr) {
      ASSERT_FALSE(found);
      // Both places are named, so a user can see where the runtime was expected.
      EXPECT_NE(found.error().find((layout.bin() / "orrery-server").string()), std::string::npos)
          << found.error();
      EXPECT_NE(found.error().find((layout.lib() / "orrery-server").string()), std::string::npos)
          << found.error();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    // Maps the case's label to the folder whose orrery-server must be returned.
    const auto dir = std::string(c.expected) == "bin" ? layout.bin() : layout.lib();
    EXPECT_EQ(*found, dir / "orrery-server");
  }
}

TEST(SidecarLookup, WithoutAnInstalledFolderOnlyTheExecutablesFolderCounts) {
  const Layout layout;
  fs::create_directories(layout.bin());
  layout.place(layout.lib(), executable);
  // An empty installed folder means only bin is searched, so a runnable file in lib is ignored and
  // the error must not mention lib at all.
  const auto found = find_sidecar_in(layout.bin(), "orrery-server", {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().find(layout.lib().string()), std::string::npos) << found.error();
}

}  // namespace
}  // namespace orrery::framework
