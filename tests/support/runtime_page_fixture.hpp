#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The real program showing a test page served by the stand-in runtime, with both system openers
// replaced by scripts that record what they were asked to open.
class RuntimePageFixture : public ::testing::Test {
 protected:
  RuntimePageFixture() {
    const auto bin = scratch.path() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"gio", "xdg-open"}) {
      const auto script = bin / name;
      write_file(script, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" +
                             opened_path().string() + "'\n");
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
  }

  // The stand-in serves `page.html` of the scratch folder and records the page's reports.
  std::map<std::string, std::string> env() const {
    return {{"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
            {"ORRERY_STANDIN_TEST_PAGE", (scratch.path() / "page.html").string()},
            {"PATH", (scratch.path() / "bin").string() + ":" + std::getenv("PATH")}};
  }
  // How often `needle` occurs in `text` (the opened links, the log).
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::filesystem::path opened_path() const { return scratch.path() / "opened"; }
  std::string opened() const { return read_file(opened_path()); }
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    const auto text = read_file(scratch.path() / "record");
    for (auto at = text.find("report "); at != std::string::npos;
         at = text.find("report ", at + 1)) {
      out.push_back(
          nlohmann::json::parse(text.substr(at + 7, text.find('\n', at) - at - 7), nullptr, false));
    }
    return out;
  }
  // The first report of `step` (and `name`, when given).
  std::optional<nlohmann::json> report_of(const std::string& step,
                                          const std::string& name = "") const {
    for (const auto& report : reports()) {
      if (report.is_object() && report.value("step", "") == step &&
          (name.empty() || report.value("name", "") == name)) {
        return report;
      }
    }
    return std::nullopt;
  }
  // The program is still running and ends cleanly on SIGTERM.
  static void end(AppUnderTest& app) {
    ASSERT_TRUE(app.process().running()) << app.process().stderr_text();
    app.process().signal(SIGTERM);
    EXPECT_EQ(app.process().wait(hang_bound), 0) << app.process().stderr_text();
    EXPECT_EQ(app.process().stderr_text().find("AddressSanitizer"), std::string::npos);
  }
  static void click(const std::string& window, int x, int y) {
    capture("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
            std::to_string(y) + " click 1 2>/dev/null");
  }
  // The visible main window, by its title.
  static std::string main_window() {
    const auto ids = capture("xdotool search --onlyvisible --name '^Zezud Loom$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  TempDir scratch;
};

}  // namespace orrery::test
