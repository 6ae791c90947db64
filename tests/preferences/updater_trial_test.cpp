/*
 * Tests check_program_answers, which runs a program file and accepts it only if it answers with
 * the offered version within a time limit. Each trial writes its bytes to the same executable path
 * in a temporary folder. An empty reason means the trial must pass; otherwise the error must match
 * the reason pattern. Other tests check that the program inherits nothing from the test process,
 * that whatever it leaves running does not delay the result, and that version_line matches the
 * label the releases answer with.
 */
#include "preferences/updater_trial.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "preferences/updater_fixture.hpp"
#include "support/release_stand_in.hpp"
#include "version_mode.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;

// Removing any earlier file first means each trial creates a fresh file rather than writing over
// the previous one, and mode 0755 makes it runnable.
std::filesystem::path program_file(const test::TempDir& dir, const std::string& bytes) {
  const auto path = dir.path() / "orrery-desktop";
  std::filesystem::remove(path);
  test::write_file(path, bytes);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProgramTrial, OnlyAProgramThatRunsHereAndNamesTheOfferedVersionPasses) {
  const test::TempDir dir;
  std::vector<test::Trial> trials = test::broken_releases();
  // These three carry an empty reason, so they must pass, including an answer with no trailing
  // line end.
  trials.push_back({"the release's own build", test::stand_in_release("1.0.69"), ""});
  trials.push_back({"a program without loader or library", test::program_package("padding"), ""});
  trials.push_back({"a program that answers without a line end",
                    test::tiny_program("orrery-desktop 1.0.69"), ""});
  for (const auto& trial : trials) {
    SCOPED_TRACE(trial.name);
    const auto start = std::chrono::steady_clock::now();
    const auto answered = check_program_answers(program_file(dir, trial.program), "1.0.69", 1500ms);
    // With a 1500ms limit, even a failing trial must return well under six seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    if (trial.reason.empty()) {
      EXPECT_TRUE(answered) << answered.error();
    } else {
      // ASSERT stops the trial here, so error() is only read when the check failed.
      ASSERT_FALSE(answered);
      EXPECT_TRUE(test::matches_pattern(answered.error(), trial.reason)) << answered.error();
    }
  }
}

// Run from a process full of its own state (an environment, open files, a working folder), the
// program gets none of it; and whatever it leaves running does not hold the answer back.
TEST(ProgramTrial, TheProgramRunsAloneAndLeavesNothingBehind) {
  const test::TempDir dir;
  const auto held = dir.path() / "held";
  test::write_file(held, "open here");
  const int open_here = ::open(held.c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(open_here, 0);
  ::setenv("ORRERY_TRIAL_PARENT", "1", 1);
  // The environment variable and open descriptor are undone before any assertion, so a failure
  // cannot leak them into later tests.
  const auto alone = check_program_answers(
      program_file(dir, test::stand_in_release("alone", "orrery-desktop 1.0.69")), "1.0.69", 5s);
  ::unsetenv("ORRERY_TRIAL_PARENT");
  ::close(open_here);
  EXPECT_TRUE(alone) << alone.error();

  const auto start = std::chrono::steady_clock::now();
  const auto lingering = check_program_answers(
      program_file(dir, test::stand_in_release("linger", "orrery-desktop 1.0.69")), "1.0.69", 5s);
  EXPECT_TRUE(lingering) << lingering.error();
  // Four seconds is below the five-second limit, so passing means the check did not wait on what
  // linger left running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for what it left running";
}

// The shell's own build answers as the tests expect a release to.
TEST(ProgramTrial, TheVersionLineIsTheProgramNameAndTheVersion) {
  EXPECT_EQ(version_line("1.0.69"), test::release_label("1.0.69"));
}

}  // namespace
}  // namespace orrery::preferences
