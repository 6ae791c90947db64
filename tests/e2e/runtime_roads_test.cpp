// The lifecycle and instance commands' main roads in the whole application (the application
// host): each command's reply, and what the main window shows after it.

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include <fmt/core.h>

#include "sidecar/standin.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeRoads, StopExistingSwitchRestartAndRunAlongsideEachShowWhatTheyGave) {
  test::AppHost host("runtime roads");
  auto other = test::StandIn::start(
      {{"HOME", host.home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(other.port, 0);
  host.start();
  auto& app = *host.process;
  ASSERT_TRUE(test::wait_until(
      [&] { return host.report().find("run alongside shows") != std::string::npos; },
      test::start_bound + 120s))
      << host.report() << host.log() << app.stderr_text();
  const auto report = host.report();

  // "Stop it and use desktop app": the instance asked about ends, the window closes, the strikes
  // are cleared, and the main window shows a runtime of the shell's own.
  EXPECT_TRUE(host.reported("stop existing true null")) << report;
  EXPECT_TRUE(
      host.reported("stop existing shows its own runtime, lifecycle window closed, strikes 0"))
      << report;
  EXPECT_TRUE(other.process->wait(test::hang_bound).has_value());

  // Showing another instance leaves the shell's own port where get_server_port reads it.
  EXPECT_TRUE(host.reported("switch true null")) << report;
  std::smatch own;
  ASSERT_TRUE(std::regex_search(report, own, std::regex("server port (\\d+), own (\\d+)")))
      << report;
  EXPECT_EQ(own[1].str(), own[2].str());

  // The restart's reply is the port of the runtime it started, which the window then shows.
  std::smatch restart;
  ASSERT_TRUE(std::regex_search(report, restart, std::regex("restart true (\\d+), record (\\d+)")))
      << report;
  EXPECT_EQ(restart[1].str(), restart[2].str());
  EXPECT_TRUE(host.reported("restart shows " + restart[1].str())) << report;

  // "Run alongside" as a command: null, a new runtime shown, the other instance left running.
  EXPECT_TRUE(host.reported("run alongside true null, other still running true")) << report;
  EXPECT_TRUE(host.reported("run alongside shows a new runtime true")) << report;

  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(60s).has_value()) << host.log();
  EXPECT_EQ(app.stderr_text().find("AddressSanitizer"), std::string::npos) << app.stderr_text();
}

}  // namespace
}  // namespace orrery
