// The shell's own navigation of the main window passes the page guard even to an address that
// holds no grant, as after a restart or a switch the runtime's new address may not yet: the whole
// application under Xvfb, sent by the host where a page could never send it.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(ShellLoad, TheShellsOwnNavigationToAnAddressWithoutGrantsIsShown) {
  httplib::Server server;
  server.Get("/picked", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>picked by the shell</title>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.2");
  std::thread serving([&] { server.listen_after_bind(); });
  const auto target = "http://127.0.0.2:" + std::to_string(port) + "/picked";

  test::AppHost host("shell load");
  host.start({{"ORRERY_E2E_SHELL_URL", target}});
  const bool shown =
      test::wait_until([&] { return host.report().find("shown ") != std::string::npos; }, 90s);
  EXPECT_TRUE(shown) << host.report() << host.log();
  EXPECT_NE(host.report().find("shown " + target + " picked by the shell"), std::string::npos)
      << host.report();
  EXPECT_EQ(host.log().find("kept the window main from leaving"), std::string::npos) << host.log();

  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.log();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace orrery
