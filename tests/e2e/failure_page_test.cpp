// A boot that fails leaves the failure page on screen: the whole application under Xvfb with a
// stand-in runtime that fails in each way a start can fail; the host reads the main window's text.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

struct Failure {
  std::string name;
  std::map<std::string, std::string> knobs;
  std::string error;
  std::vector<std::string> output;
};

TEST(FailurePage, EveryFailedBootShowsItsFailurePageInsteadOfABlankWindow) {
  const std::string marked = R"(bad <b>tag</b> & "quoted" 'single')";
  const std::vector<Failure> table{
      {"exit before the port",
       {{"ORRERY_STANDIN_EXIT_BEFORE_PORT", "3"},
        {"ORRERY_STANDIN_STDERR_LINES", "2"},
        {"ORRERY_STANDIN_STDERR_TEXT", marked}},
       "sidecar exited before announcing port (exit code 3)",
       {"stand-in error line 1 | stand-in error line 2 | " + marked}},
      {"health never healthy",
       {{"ORRERY_STANDIN_FAIL_HEALTH", "1"}},
       "sidecar health check timed out after 3000 ms (http://127.0.0.1:",
       {}},
      {"a hang before the port",
       {{"ORRERY_STANDIN_HANG_BEFORE_PORT", "1"}, {"ORRERY_STANDIN_STDERR_LINES", "1"}},
       "timed out waiting for LISTEN_PORT from sidecar",
       {"stand-in error line 1"}},
  };
  for (const auto& failure : table) {
    SCOPED_TRACE(failure.name);
    test::AppHost host("failure page");
    host.start(failure.knobs);
    ASSERT_TRUE(test::wait_until(
        [&] { return host.report().find("page text ") != std::string::npos; }, 90s))
        << host.report() << host.log();
    const auto report = host.report();
    // The shell's own page, with the error, the runtime's last output and the log file's path,
    // every character as the user wrote it, none taken for markup.
    EXPECT_NE(report.find("page text data: Zezud Loom failed to start | " + failure.error),
              std::string::npos)
        << report << host.log();
    if (failure.output.empty()) {
      EXPECT_EQ(report.find("Last output from the server process:"), std::string::npos) << report;
    }
    for (const auto& output : failure.output) {
      EXPECT_NE(report.find("Last output from the server process: | " + output + " | "),
                std::string::npos)
          << report;
    }
    const auto log_file = host.appdata.path() / "Orrery" / "Logs" / "orrery.log";
    EXPECT_NE(report.find("Log file: " + log_file.string()), std::string::npos) << report;
    EXPECT_EQ(host.log().find("kept the window main from leaving"), std::string::npos)
        << host.log();

    host.process->signal(SIGTERM);
    EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.log();
  }
}

}  // namespace
}  // namespace orrery
