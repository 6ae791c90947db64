// The built main page tells the desktop when the user's submissions end their review: the real
// page served by the stand-in runtime, the real notification plugin, a fake notification service
// on a private session bus and a fake opener on PATH.
//
// The runtime's page is a remote page, which the permission tables keep from the notification
// plugin, so the page runs in a small host application (this test binary started again) that
// grants its window everything and answers the link command with the real dispatcher.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/app_scheme.hpp"
#include "framework/plugins/notification.hpp"
#include "sidecar/standin.hpp"
#include "support/notification_bus.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* host_url_env = "ORRERY_E2E_MAIN_PAGE_URL";

[[noreturn]] void run_main_page_host() {
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e";
  framework::WindowConfig window;
  window.label = "main";
  window.title = "main page host";
  // The page comes once its server's port holds the remote grants.
  const std::string url = std::getenv(host_url_env);
  window.url = "about:blank";
  window.width = 900;
  window.height = 600;
  config.windows = {window};
  builder.config(config);
  builder.plugin(framework::plugins::notifications());
  builder.permissions(
      [](std::string_view, std::string_view, std::string_view) { return true; },
      [](std::string_view) {
        return std::vector<std::string>{std::string(framework::app_origin), "http://127.0.0.1"};
      });
  // Links go through the shell's own command; the host has no state for the others.
  builder.invoke_handler([](framework::InvokeRequest& request) {
    return request.command == "open_external_url" && invoke_dispatcher(request);
  });
  builder.setup([url](const framework::AppHandle& app) -> Result<void> {
    const auto port = url.substr(url.rfind(':') + 1);
    app.set_remote_port(static_cast<std::uint16_t>(std::stoi(port)));
    return app.get_window("main")->navigate(url);
  });
  auto app = builder.build({"main-page-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

// Not a test of its own: the body of the host process, which never returns.
TEST(MainPageNotificationsHost, Run) {
  if (std::getenv(host_url_env) == nullptr) {
    GTEST_SKIP() << "runs only as the main page host";
  }
  run_main_page_host();
}

class MainPageNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(service.ready());
    // The opener the shell starts for links: it records its arguments.
    fs::create_directories(bin.path());
    const auto opener = bin.path() / "xdg-open";
    test::write_file(opener,
                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_path().string() + "'\n");
    ::chmod(opener.c_str(), 0755);
  }

  fs::path opened_path() const { return scratch.path() / "opened"; }

  // The stand-in sends `changes` on the submissions stream; the host shows its page.
  std::unique_ptr<test::Process> start_host(const std::string& changes) {
    standin = test::StandIn::start(
        {{"HOME", home.path().string()},
         {"ORRERY_UI_DIST", (test::source_dir() / "dist" / "eval-ui").string()},
         {"ORRERY_STANDIN_SUBMISSIONS", changes},
         {"ORRERY_STANDIN_SUBMISSIONS_GAP_MS", "400"}});
    const char* path = std::getenv("PATH");
    return std::make_unique<test::Process>(
        fs::read_symlink("/proc/self/exe"),
        std::vector<std::string>{"--gtest_filter=MainPageNotificationsHost.Run"},
        std::map<std::string, std::string>{
            {host_url_env, "http://127.0.0.1:" + std::to_string(standin.port) + "/"},
            {"HOME", home.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"NO_AT_BRIDGE", "1"}});
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& call : service.notify_calls()) {
      out.push_back(call.value("summary", ""));
    }
    return out;
  }

  test::PrivateSessionBus bus;
  test::FakeNotificationService service{bus};
  test::TempDir home;
  test::TempDir scratch;
  test::TempDir bin;
  test::StandIn standin;
};

TEST_F(MainPageNotifications, PublishedShowsOneApprovalAndARepeatedStateShowsNothing) {
  auto host = start_host("s1=IN_REVIEW,s1=PUBLISHED,s1=PUBLISHED,s1=PUBLISHED");
  ASSERT_TRUE(test::wait_until([&] { return !titles().empty(); }, 60s)) << host->stderr_text();
  // The stream's last repeats arrive within a second or two; none of them may show anything.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(titles(), std::vector<std::string>{"Zezud approved"});
  const auto call = service.notify_calls().front();
  EXPECT_NE(call.value("body", "").find("s1"), std::string::npos) << call.dump();
  // Nothing happens on a click of an approval: it offers none.
  EXPECT_EQ(call["actions"], json::array()) << call.dump();
  EXPECT_FALSE(fs::exists(opened_path()));
}

TEST_F(MainPageNotifications, ClickOnARejectionOpensTheSubmissionPage) {
  auto host = start_host("s7=REJECTED");
  ASSERT_TRUE(test::wait_until([&] { return !titles().empty(); }, 60s)) << host->stderr_text();
  ASSERT_EQ(titles(), std::vector<std::string>{"Zezud rejected"});
  const auto call = service.notify_calls().front();
  EXPECT_EQ(call["actions"], json::parse(R"(["default", "Open"])")) << call.dump();
  const auto id = call.value("id", 0u);
  ASSERT_TRUE(service.invoke_action(id));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(opened_path()); }, test::hang_bound))
      << host->stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(test::read_file(opened_path()),
            std::string(build::platform_base_url) + "/submissions/s7\n");
}

}  // namespace
}  // namespace orrery
