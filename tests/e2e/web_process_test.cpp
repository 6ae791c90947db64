// The main window's web process killed as the system kills it for memory, in the whole
// application under Xvfb: the runtime's page comes back in a new process each time, and a page
// that keeps ending its process gives way to the failure page.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/web_process_recovery.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

// Every load writes its own time into the page, so a page loaded again reads differently.
constexpr const char* page = R"(<!doctype html><title>web process</title><body>
<div id="text"></div>
<script>document.getElementById("text").textContent = "the runtime's page, load " + performance.timeOrigin;</script>)";

// The web engine's page processes below `root`.
std::vector<pid_t> web_processes_below(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const auto pid = static_cast<pid_t>(std::stoi(file));
    parent[pid] = ppid;
    name[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces") {
      continue;
    }
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The page texts the host reported, in order.
std::vector<std::string> texts(const AppHost& host) {
  std::vector<std::string> out;
  std::istringstream lines(host.report());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("page text ")) {
      out.push_back(line.substr(10));
    }
  }
  return out;
}

class WebProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(host.scratch.path() / "page.html", page);
    host.start({{"ORRERY_STANDIN_TEST_PAGE", (host.scratch.path() / "page.html").string()}});
  }
  void TearDown() override {
    if (host.process && host.process->running()) {
      host.process->signal(SIGTERM);
      EXPECT_EQ(host.process->wait(hang_bound), 0) << host.log();
    }
  }
  // Waits for the runtime's page of a load not seen before; gives its text.
  std::string next_runtime_page(const std::set<std::string>& seen) {
    std::string found;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& text : texts(host)) {
            if (text.starts_with("http: the runtime's page, load ") && !seen.contains(text)) {
              found = text;
              return true;
            }
          }
          return false;
        },
        60s))
        << host.report() << host.log();
    return found;
  }
  // Kills the window's page process as the system does, once there is one.
  void kill_page_process() {
    std::vector<pid_t> pids;
    ASSERT_TRUE(wait_until(
        [&] {
          pids = web_processes_below(host.process->pid());
          return !pids.empty();
        },
        hang_bound));
    for (const auto pid : pids) {
      ::kill(pid, SIGKILL);
    }
  }
  std::size_t ends_logged() const {
    const auto log = host.log();
    std::size_t n = 0;
    const std::string line = "the web process of window main ended (";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++n;
    }
    return n;
  }

  AppHost host{"page text"};
};

TEST_F(WebProcess, AKilledWebProcessBringsTheRuntimesPageBackAndLogsIt) {
  std::set<std::string> seen{next_runtime_page({})};
  ASSERT_FALSE(seen.begin()->empty());
  kill_page_process();
  // A new load of the runtime's page, in a process of its own.
  const auto again = next_runtime_page(seen);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(ends_logged(), 1u) << host.log();
  EXPECT_NE(host.log().find("loading its page again"), std::string::npos) << host.log();

  // Some time later, with another end, it comes back again: one end is no failing page.
  seen.insert(again);
  kill_page_process();
  EXPECT_FALSE(next_runtime_page(seen).empty());
  EXPECT_EQ(texts(host).back().find("data:"), std::string::npos);
}

TEST_F(WebProcess, APageThatKeepsEndingItsProcessGivesWayToTheFailurePage) {
  std::set<std::string> seen{next_runtime_page({})};
  for (std::size_t end = 1; end < framework::WebProcessEnds::limit; ++end) {
    SCOPED_TRACE(end);
    kill_page_process();
    const auto again = next_runtime_page(seen);
    ASSERT_FALSE(again.empty());
    seen.insert(again);
  }
  kill_page_process();
  ASSERT_TRUE(wait_until(
      [&] { return !texts(host).empty() && texts(host).back().starts_with("data:"); }, 60s))
      << host.report() << host.log();
  const auto shown = texts(host).back();
  EXPECT_TRUE(
      shown.starts_with("data: Zezud Loom failed to start | The page of this window "
                        "stopped 3 times within 60 seconds; the last time "))
      << shown;
  EXPECT_EQ(shown.find("Last output from the server process:"), std::string::npos) << shown;
  EXPECT_NE(host.log().find("the web process of window main ended 3 times within 60 s"),
            std::string::npos)
      << host.log();
  // It stays: the runtime's page is not loaded again behind it.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(texts(host).back().starts_with("data:")) << host.report();
}

}  // namespace
}  // namespace orrery::test
