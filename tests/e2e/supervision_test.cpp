// The real program (or, where a test must know the lifecycle page's focus, the application host)
// with the stand-in runtime beside it, under Xvfb.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "platform/process.hpp"
#include "sidecar/standin.hpp"
#include "support/app_host.hpp"
#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

class Supervision : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> all{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
        {"LOCALAPPDATA", appdata.path().string()},
        {"ORRERY_STANDIN_RECORD", record_path().string()},
    };
    all.merge(extra);
    return all;
  }
  std::filesystem::path record_path() const { return scratch.path() / "record"; }
  std::string record() const { return test::read_file(record_path()); }
  std::string log() const {
    return test::read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log");
  }

  // The pid and token the runtime reported when it started.
  std::pair<std::uint32_t, std::string> started() const {
    const auto text = record();
    const auto at = text.find("started pid=");
    if (at == std::string::npos) {
      return {0, ""};
    }
    const auto line = text.substr(at, text.find('\n', at) - at);
    const auto pid = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
    return {pid, line.substr(line.find("token=") + 6)};
  }

  // A runtime started outside the shell, as a command-line user would, recording its requests.
  test::StandIn start_foreign() const { return start_foreign(home.path()); }
  test::StandIn start_foreign(const std::filesystem::path& user_home) const {
    return test::StandIn::start({{"HOME", user_home.string()},
                                 {"ORRERY_LOOM_SOURCE", "npx-cli"},
                                 {"ORRERY_STANDIN_RECORD", foreign_record().string()}});
  }
  std::filesystem::path foreign_record() const { return scratch.path() / "foreign"; }

  // The lifecycle window's id once it is shown ("" when it is not).
  static std::string lifecycle_window() {
    const auto ids = test::capture(
        "xdotool search --onlyvisible --name '^Zezud Loom is already running$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  // Types into the lifecycle page of `host` (in its "lifecycle focus" mode) once the page has put
  // the focus on "Use that instance": a key pressed before that lands on the page body.
  static void type_into_lifecycle(const test::AppHost& host, const std::string& keys) {
    ASSERT_TRUE(test::wait_until([&] { return host.lifecycle_focused("Use that instance"); },
                                 test::start_bound))
        << host.report() << host.log();
    ASSERT_TRUE(test::wait_until([] { return !lifecycle_window().empty(); }, test::hang_bound))
        << host.log();
    test::capture("xdotool windowfocus " + lifecycle_window() + " 2>/dev/null; sleep 0.5; " + keys);
  }

  test::TempDir home;
  test::TempDir runtime_dir;
  test::TempDir appdata;
  test::TempDir scratch;
};

TEST_F(Supervision, MainShowsTheRuntimeAndSigtermStopsItGracefully) {
  test::Process app(test::binary_dir() / "orrery-desktop", {}, env());
  ASSERT_TRUE(test::wait_until([&] { return record().find("page /") != std::string::npos; },
                               test::start_bound))
      << "log:\n"
      << log() << "\nrecord:\n"
      << record();
  const auto [pid, token] = started();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(log().find("sidecar healthy on port") != std::string::npos);
  EXPECT_TRUE(platform::process_alive(pid));

  app.signal(SIGTERM);
  const auto status = app.wait(test::hang_bound);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(record().find("shutdown token=" + token + "\n"), std::string::npos) << record();
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound));
  EXPECT_NE(log().find(fmt::format("sidecar pid {} terminated during expected shutdown", pid)),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("catch-all"), std::string::npos);
  for (const auto& entry :
       std::filesystem::directory_iterator(home.path() / ".orrery" / "runtime")) {
    ADD_FAILURE() << "left behind: " << entry.path() << " " << test::read_file(entry.path())
                  << log();
  }
}

TEST_F(Supervision, ARuntimeThatExitsBeforeItsPortLeavesTheFailurePage) {
  test::Process app(
      test::binary_dir() / "orrery-desktop", {},
      env({{"ORRERY_STANDIN_EXIT_BEFORE_PORT", "3"}, {"ORRERY_STANDIN_STDERR_LINES", "2"}}));
  ASSERT_TRUE(test::wait_until(
      [&] { return log().find("sidecar boot failed:") != std::string::npos; }, test::start_bound))
      << log();
  const auto text = log();
  EXPECT_NE(text.find("[orrery_desktop_lib][ERROR] sidecar boot failed: sidecar exited before "
                      "announcing port (exit code 3)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[orrery_desktop_lib::sidecar][WARN] [sidecar stderr] stand-in error line 1"),
            std::string::npos);
  EXPECT_NE(text.find("[sidecar stderr] stand-in error line 2"), std::string::npos);
  // The failure page stays up: the program keeps running until asked to exit.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  const auto status = app.wait(test::hang_bound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(Supervision, ARunningInstanceOpensTheLifecycleWindowAndStartsNothing) {
  auto foreign = start_foreign();
  ASSERT_NE(foreign.port, 0);
  test::Process app(test::binary_dir() / "orrery-desktop", {}, env());
  ASSERT_TRUE(test::wait_until(
      [&] {
        return log().find("sidecar boot deferred — lifecycle modal is up") != std::string::npos;
      },
      test::hang_bound))
      << log();
  const auto text = log();
  EXPECT_NE(
      text.find(fmt::format("sidecar spawn paused — external instance detected at port {} pid {}",
                            foreign.port, foreign.process->pid())),
      std::string::npos);
  EXPECT_EQ(text.find("spawning sidecar"), std::string::npos);
  EXPECT_EQ(text.find("could not open the lifecycle window"), std::string::npos);
  app.signal(SIGTERM);
  const auto status = app.wait(test::hang_bound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The shell showed nothing of it, so its exit leaves the running instance alone.
  EXPECT_TRUE(foreign.process->running());
  EXPECT_EQ(test::read_file(foreign_record()).find("shutdown"), std::string::npos);
}

TEST_F(Supervision, UsingTheRunningInstanceWithDontAskAgainIsRemembered) {
  test::AppHost host("lifecycle focus");
  auto foreign = start_foreign(host.home.path());
  ASSERT_NE(foreign.port, 0);
  host.start();
  auto& app = *host.process;
  // Three tabs reach the checkbox; back to "Use that instance" and press it.
  type_into_lifecycle(
      host,
      "xdotool key Tab Tab Tab space; sleep 0.3; xdotool key shift+Tab shift+Tab shift+Tab Return");

  const auto settings = host.home.path() / ".orrery" / "settings.json";
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::read_file(settings).find(R"("lifecycleDefault": "use-existing")") !=
               std::string::npos;
      },
      test::hang_bound))
      << test::read_file(settings);
  // The main window now shows the running instance and the lifecycle window is gone.
  EXPECT_TRUE(test::wait_until(
      [&] { return test::read_file(foreign_record()).find("page /") != std::string::npos; },
      test::hang_bound));
  EXPECT_TRUE(test::wait_until([] { return lifecycle_window().empty(); }, test::hang_bound));
  EXPECT_EQ(host.log().find("spawning sidecar"), std::string::npos);

  // The adopted instance is the one shown, so quitting asks it to shut down.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(test::hang_bound), 0);
  EXPECT_NE(test::read_file(foreign_record()).find("shutdown"), std::string::npos);
}

// Use a running instance, it ends, then Help > Restart Server: the main window goes to a runtime
// of the shell's own after that one restart, not to the port that refuses connections.
TEST_F(Supervision, ARestartAfterTheAdoptedInstanceEndedStartsOurOwnAtOnce) {
  test::AppHost host("lifecycle focus");
  auto foreign = start_foreign(host.home.path());
  ASSERT_NE(foreign.port, 0);
  host.start();
  auto& app = *host.process;
  type_into_lifecycle(host, "xdotool key Return");
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_file(foreign_record()).find("page /") != std::string::npos; },
      test::hang_bound))
      << host.log();
  ASSERT_TRUE(test::wait_until([] { return lifecycle_window().empty(); }, test::hang_bound));
  foreign.process->signal(SIGKILL);
  ASSERT_TRUE(foreign.process->wait(test::hang_bound).has_value());

  // Help > Restart Server from the keyboard: the menu bar, round to its last menu, second item.
  const auto ids = test::capture("xdotool search --onlyvisible --name '^Zezud Loom$' 2>/dev/null");
  const auto main_window = ids.substr(0, ids.find('\n'));
  ASSERT_FALSE(main_window.empty());
  test::capture("xdotool windowfocus " + main_window +
                " 2>/dev/null; sleep 0.5; xdotool key F10; sleep 0.7; xdotool key Left; sleep 0.7; "
                "xdotool key Down; sleep 0.5; xdotool key Down; sleep 0.5; xdotool key Return");

  // The main window loads the page of the runtime the restart started.
  EXPECT_TRUE(test::wait_until([&] { return host.record().find("page /") != std::string::npos; },
                               test::start_bound))
      << host.log() << "\nrecord:\n"
      << host.record();
  const auto text = host.log();
  // The process chosen has gone, so its port is not even asked.
  EXPECT_NE(text.find(fmt::format("external loom instance on port {} is no longer served by pid",
                                  foreign.port)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sidecar spawn skipped — using external loom instance"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("manual restart failed"), std::string::npos) << text;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(test::hang_bound), 0);
}

TEST_F(Supervision, CancelInTheLifecycleWindowQuitsThroughTheBridge) {
  test::AppHost host("lifecycle focus");
  auto foreign = start_foreign(host.home.path());
  ASSERT_NE(foreign.port, 0);
  host.start();
  // Four tabs reach "Cancel".
  type_into_lifecycle(host, "xdotool key Tab Tab Tab Tab Return");
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.log();
  EXPECT_TRUE(foreign.process->running());
  EXPECT_EQ(test::read_file(foreign_record()).find("shutdown"), std::string::npos);
}

TEST_F(Supervision, AKilledShellTakesItsRuntimeWithIt) {
  test::Process app(test::binary_dir() / "orrery-desktop", {}, env());
  ASSERT_TRUE(test::wait_until([&] { return started().first != 0; }, test::start_bound)) << log();
  const auto pid = started().first;
  ASSERT_TRUE(test::wait_until([&] { return record().find("page /") != std::string::npos; },
                               test::start_bound));
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(test::hang_bound).has_value());
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound));
}

}  // namespace
}  // namespace orrery
