// The whole application under Xvfb: Preferences opened from the menu, a control clicked as a user
// clicks it, and the text the page then shows.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the host in mode "preferences <tab>|<control>|<needle>" and gives the page's text once a
// line of it starts with the needle.
std::string page_text_after(test::AppHost& host, std::map<std::string, std::string> env = {}) {
  host.start(std::move(env));
  const bool seen =
      test::wait_until([&] { return host.report().find("page text ") != std::string::npos; }, 90s);
  std::string text;
  if (seen) {
    const auto report = host.report();
    const auto at = report.find("page text ") + 10;
    text = nlohmann::json::parse(report.substr(at, report.find('\n', at) - at)).get<std::string>();
  }
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0);
  EXPECT_TRUE(seen) << host.report() << host.log();
  EXPECT_EQ(text.find("[out of view]"), std::string::npos) << text;
  return text;
}

// The program stamps no build or commit: the current version is the version alone, and the
// About section's Build and Commit are empty.
TEST(PreferencesFeedback, UpdatesTabShowsTheVersionAloneAndAnEmptyBuild) {
  test::AppHost host("preferences updates||Current version");
  const auto text = page_text_after(host);
  EXPECT_NE(text.find("Current version\n1.0.68\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nBuild\nCommit\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("(unknown)"), std::string::npos) << text;
}

// Both desktop openers fail, as on a desktop with no program for folders: the button's toast
// says so.
TEST(PreferencesFeedback, AFailedOpenerShowsTheButtonsToast) {
  struct Case {
    const char* tab;
    const char* button;
    const char* toast;
  };
  const Case cases[] = {
      {"privacy", "Open logs folder", "Couldn't open logs folder."},
      {"advanced", "Reveal in Finder", "Couldn't open settings file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    test::AppHost host(std::string("preferences ") + c.tab + "|" + c.button + "|" + c.toast);
    const auto bin = host.scratch.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"gio", "xdg-open"}) {
      test::write_file(bin / name, std::string("#!/bin/sh\necho '") + name +
                                       ": Failed to find default application' >&2\nexit 2\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    const auto text = page_text_after(host, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    EXPECT_NE((text + "\n").find(std::string("\n") + c.toast + "\n"), std::string::npos) << text;
  }
}

// The autostart folder is a file, so start at login cannot be registered: the switch goes back
// and the page says why.
TEST(PreferencesFeedback, ARefusedStartAtLoginShowsTheToast) {
  test::AppHost host(
      "preferences general|Launch Zezud Loom at login|Couldn't change launch at login.");
  const auto config = host.scratch.path() / "config";
  fs::create_directories(config);
  test::write_file(config / "autostart", "");
  const auto text = page_text_after(host, {{"XDG_CONFIG_HOME", config.string()}});
  EXPECT_NE((text + "\n")
                .find("\nCouldn't change launch at login. Your administrator may have "
                      "disabled this.\nOpen System Settings\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::is_regular_file(config / "autostart"));
  // The exit writes what the refusal put back.
  const auto settings = nlohmann::json::parse(host.settings(), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << host.settings();
  EXPECT_EQ(settings["general"]["launch_at_login"], false);
}

}  // namespace
}  // namespace orrery
