#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

TEST(Startup, WritesTheLogAndEndsCleanlyOnSigterm) {
  AppUnderTest app;
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();
  ASSERT_TRUE(
      wait_until([&] { return std::filesystem::exists(app.log_path()); }, test::hang_bound));

  const auto log = read_file(app.log_path());
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[orrery_desktop_lib[a-z_:]*\]\[(INFO|WARN|ERROR)\] .*)");
  std::istringstream lines(log);
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    ++count;
  }
  EXPECT_GT(count, 0);

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

TEST(Startup, TheProcessIsNotCalledMain) {
  AppUnderTest app;
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();
  const auto pid = std::to_string(app.process().pid());
  EXPECT_EQ(read_file("/proc/" + pid + "/comm"), "orrery-desktop\n");
  // The name the system's tools look the program up by.
  const auto found = capture("pgrep -x orrery-desktop");
  EXPECT_NE(("\n" + found).find("\n" + pid + "\n"), std::string::npos) << found;
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

TEST(Startup, SecondStartHandsOverAndOpensNoWindow) {
  AppUnderTest app;
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();

  auto second = app.start_again({"orrery://open/skill"});
  EXPECT_EQ(second->wait(test::hang_bound), 0) << second->stderr_text();
  EXPECT_EQ(app.window_count("Zezud Loom"), 1);
  EXPECT_TRUE(app.process().running());

  // Unknown arguments change nothing either.
  auto third = app.start_again({"--no-such-flag", "x"});
  EXPECT_EQ(third->wait(test::hang_bound), 0) << third->stderr_text();
  EXPECT_EQ(app.window_count("Zezud Loom"), 1);

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

TEST(Startup, AnUnusableLogFolderIsPassedOver) {
  TempDir base;
  write_file(base.path() / "Orrery", "a file where the folder should be");
  const ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  AppUnderTest app({{"LOCALAPPDATA", base.path().string()}});
  const auto log = app.home() / ".local" / "state" / "orrery" / "logs" / "orrery.log";
  const auto said =
      "][WARN] log: cannot use " + (base.path() / "Orrery" / "Logs").string() + ": Not a directory";
  ASSERT_TRUE(wait_until(
      [&] {
        return std::filesystem::exists(log) && read_file(log).find(said) != std::string::npos;
      },
      test::hang_bound))
      << app.process().stderr_text();
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();
  EXPECT_EQ(read_file(base.path() / "Orrery"), "a file where the folder should be");
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

}  // namespace
}  // namespace orrery::test
