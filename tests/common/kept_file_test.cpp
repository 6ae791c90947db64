#include "common/kept_file.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::set<std::string> copies_in(const fs::path& folder, const std::string& prefix) {
  std::set<std::string> texts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      texts.insert(read_file(entry.path()));
    }
  }
  return texts;
}

TEST(KeptFile, DamagedFilesMovedAsideOverAndOverLeaveOnlyTheNewestCopies) {
  const TempDir dir;
  const test::LogCapture log;
  const auto lock = dir.path() / "runtime" / "4242.lock";
  fs::create_directories(lock.parent_path());
  write_file(dir.path() / "runtime" / "4243.lock.corrupt.20250101-000000", "another file's");
  for (int n = 1; n <= 8; ++n) {
    write_file(lock, "damaged " + std::to_string(n));
    // Larger than the cap: unusable, so it is moved aside.
    const auto read = read_kept_file(lock, logging::target::root, 4);
    ASSERT_EQ(read.outcome, platform::ReadOutcome::Unusable);
    ASSERT_FALSE(fs::exists(lock));
  }
  EXPECT_EQ(
      copies_in(lock.parent_path(), "4242.lock.corrupt."),
      (std::set<std::string>{"damaged 4", "damaged 5", "damaged 6", "damaged 7", "damaged 8"}));
  EXPECT_EQ(read_file(dir.path() / "runtime" / "4243.lock.corrupt.20250101-000000"),
            "another file's");
  EXPECT_TRUE(log.contains("removed old copy"));
}

TEST(KeptFile, MovedAsideFoldersAreNeverPruned) {
  const TempDir dir;
  const auto file = dir.path() / "state.json";
  for (const char* stamp : {"20250101-000000", "20250102-000000", "20250103-000000",
                            "20250104-000000", "20250105-000000", "20250106-000000"}) {
    fs::create_directories(dir.path() / (std::string("state.json.corrupt.") + stamp) / "inside");
  }
  write_file(file, "x");
  ASSERT_TRUE(set_aside(file, logging::target::root, "test"));
  EXPECT_TRUE(fs::exists(dir.path() / "state.json.corrupt.20250101-000000" / "inside"));
}

}  // namespace
}  // namespace orrery
