// The windows' content areas have the sizes the pages are laid out for, with the menu bar
// outside them; the application menu is built item by item as listed, each key is bound once,
// and each custom item does what it stands for, once.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "sidecar/standin.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(WindowSizes, ContentAreasHaveTheirSizesWithTheMenuBarOutside) {
  test::AppHost host("sizes");
  // A runtime already running makes the boot ask, in the lifecycle window.
  auto foreign =
      test::StandIn::start({{"HOME", host.home.path().string()},
                            {"ORRERY_LOOM_SOURCE", "npx-cli"},
                            {"ORRERY_STANDIN_RECORD", (host.scratch.path() / "foreign").string()}});
  ASSERT_NE(foreign.port, 0);
  host.start();

  struct Expected {
    std::string label;
    std::string client;  // "width height", or the width alone where the height is not fixed
    std::string min;
  };
  // The main window's height is its remembered outer height (the default 1280 by 800 when
  // nothing was saved), so only its width and minimum are fixed.
  const std::vector<Expected> table{
      {"main", "1280", "900 600"},
      {"lifecycle", "720 320", "720 320"},
      {"preferences", "720 540", "-1 -1"},
      {"loom_instances", "540 420", "540 360"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(test::wait_until(
        [&] { return host.report().find("page " + row.label + " ") != std::string::npos; }, 90s))
        << host.report() << host.log();
    const auto report = host.report();
    const bool whole = row.client.find(' ') != std::string::npos;
    const std::string client = "client " + row.label + " " + row.client + (whole ? " min " : " ");
    EXPECT_NE(report.find(client), std::string::npos) << report;
    EXPECT_NE(report.find(" min " + row.min + "\n", report.find("client " + row.label + " ")),
              std::string::npos)
        << report;
    // The page sees the same area.
    EXPECT_NE(report.find("page " + row.label + " " + row.client + (whole ? "\n" : " ")),
              std::string::npos)
        << report;
  }
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0);
}

TEST(AppMenu, EveryItemAsListedEachKeyBoundOnceEachActionOnce) {
  test::AppHost host("menu");
  // The system opener, standing in for the file manager that "Show Logs" opens.
  const auto bin = host.scratch.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = host.scratch.path() / "opened";
  test::write_file(bin / "gio", "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(bin / "gio", std::filesystem::perms::owner_all);
  host.start({{"PATH", bin.string() + ":" + std::getenv("PATH")}});

  ASSERT_TRUE(test::wait_until([&] { return host.reported("clicked all"); }, 120s))
      << host.report() << host.log();
  const auto report = host.report();

  // Menu, label, accelerator, availability; "-" a separator. Items the platform lacks (the
  // application services and hiding) are left out, with their separators.
  const std::vector<std::string> items{
      "Zezud Loom|About Zezud Loom||enabled",
      "Zezud Loom|-",
      "Zezud Loom|Preferences...|Ctrl+,|enabled",
      "Zezud Loom|Check for Updates...||enabled",
      "Zezud Loom|-",
      "Zezud Loom|Quit Zezud Loom|Ctrl+Q|enabled",
      "File|Open Project...|Ctrl+O|enabled",
      "File|-",
      "File|Close Window|Ctrl+W|enabled",
      "Edit|Undo|Ctrl+Z|enabled",
      "Edit|Redo|Ctrl+Shift+Z|enabled",
      "Edit|-",
      "Edit|Cut|Ctrl+X|enabled",
      "Edit|Copy|Ctrl+C|enabled",
      "Edit|Paste|Ctrl+V|enabled",
      "Edit|Select All|Ctrl+A|enabled",
      "Edit|-",
      // The same key as the first Preferences item: bound once, on the first.
      "Edit|Preferences...||enabled",
      "View|Reload|Ctrl+R|enabled",
      "View|Force Reload|Ctrl+Shift+R|enabled",
      "View|-",
      "View|Toggle Full Screen|F11|enabled",
      "Window|Minimize||enabled",
      "Window|Maximize||enabled",
      "Window|-",
      "Window|Loom Instances...||enabled",
      "Window|-",
      "Window|Close Window||enabled",
      "Help|Show Logs||enabled",
      "Help|Restart Server||enabled",
      "Help|-",
      "Help|About Zezud Loom||enabled",
  };
  std::string built;
  for (auto at = report.find("item "); at != std::string::npos; at = report.find("item ", at)) {
    const auto end = report.find('\n', at);
    built += report.substr(at + 5, end - at - 5) + "\n";
    at = end;
  }
  std::string listed;
  for (const auto& item : items) {
    listed += item + "\n";
  }
  EXPECT_EQ(built, listed);

  // Each key is bound once in the toolkit, stock items' own keys included.
  for (auto at = report.find("bindings "); at != std::string::npos;
       at = report.find("bindings ", at + 1)) {
    const auto line = report.substr(at, report.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.rfind(' ')), " 1") << line;
  }

  // Each action, once.
  EXPECT_EQ(count_of(report, "event menu-action to main {\"action\":\"open_project\"}"), 1u)
      << report;
  EXPECT_EQ(count_of(report, "event menu-action to main {\"action\":\"about_orrery\"}"), 1u)
      << report;
  EXPECT_EQ(count_of(report, "event menu-action"), 2u) << report;
  EXPECT_EQ(count_of(report, "event preferences-trigger-check to all null"), 1u) << report;
  EXPECT_EQ(count_of(report, "event loom-instances://refresh to all null"), 1u) << report;
  EXPECT_TRUE(test::wait_until([&] { return count_of(test::read_file(opened), "\n") == 1; },
                               test::hang_bound));
  EXPECT_NE(test::read_file(opened).find("Orrery/Logs"), std::string::npos)
      << test::read_file(opened);
  // Preferences, then the instances window (a second click brings it forward): three windows.
  const auto after = [&](const std::string& click) {
    const auto at = report.find("click " + click + "\n");
    const auto line = report.find("windows ", at);
    return report.substr(line, report.find('\n', line) - line);
  };
  EXPECT_EQ(after("Zezud Loom > Preferences..."), "windows 2 main shown");
  EXPECT_EQ(after("Window > Loom Instances..."), "windows 3 main shown");
  EXPECT_EQ(after("File > Close Window"), "windows 3 main hidden");
  // Reload and Force Reload load the runtime's page again (the second may cut the first short).
  const auto from = report.find("click View > Reload");
  const auto reloads = report.substr(from, report.find("click Help > Restart Server") - from);
  EXPECT_GE(count_of(reloads, "loaded http://127.0.0.1:"), 1u) << report;
  // Restart Server starts a second runtime.
  EXPECT_TRUE(test::wait_until([&] { return count_of(host.record(), "started pid=") == 2; },
                               test::start_bound))
      << host.record() << host.log();

  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.log();
}

}  // namespace
}  // namespace orrery
