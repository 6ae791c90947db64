#pragma once

// The application host of tests/e2e/app_host_test.cpp: the whole application in a child process
// of the test binary, in folders of its own, driven by a timer and reporting to a file.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orrery::test {

inline constexpr const char* host_mode_env = "ORRERY_E2E_HOST_MODE";
inline constexpr const char* host_report_env = "ORRERY_E2E_HOST_REPORT";

class AppHost {
 public:
  explicit AppHost(std::string mode) : m_mode(std::move(mode)) {}

  // Starts the host; `extra` adds to or overrides its environment. `wrapper`, when given, is a
  // command line that runs the host (the host's own command line is appended to it).
  void start(std::map<std::string, std::string> extra = {}, std::vector<std::string> wrapper = {}) {
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
        {"LOCALAPPDATA", appdata.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"ORRERY_STANDIN_RECORD", record_path().string()},
        {host_mode_env, m_mode},
        {host_report_env, report_path().string()},
    };
    extra.merge(env);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    if (wrapper.empty()) {
      process = std::make_unique<Process>(
          self, std::vector<std::string>{"--gtest_filter=AppHost.Run"}, extra);
      return;
    }
    const std::filesystem::path program = wrapper.front();
    wrapper.erase(wrapper.begin());
    wrapper.push_back(self.string());
    wrapper.push_back("--gtest_filter=AppHost.Run");
    process = std::make_unique<Process>(program, wrapper, extra);
  }

  // The application host itself when a session wrapper runs it: the wrapper's child of the same
  // program as this test.
  std::optional<pid_t> host_below_wrapper() const {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string wrapper = std::to_string(process->pid());
    std::istringstream children(read_file("/proc/" + wrapper + "/task/" + wrapper + "/children"));
    pid_t child = 0;
    while (children >> child) {
      std::error_code error;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == self) {
        return child;
      }
    }
    return std::nullopt;
  }

  std::filesystem::path record_path() const { return scratch.path() / "record"; }
  std::filesystem::path report_path() const { return scratch.path() / "report"; }
  std::string record() const { return read_file(record_path()); }
  std::string report() const { return read_file(report_path()); }
  std::string log() const { return read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log"); }
  std::string settings() const { return read_file(home.path() / ".orrery" / "settings.json"); }
  bool reported(const std::string& line) const {
    return ("\n" + report()).find("\n" + line + "\n") != std::string::npos;
  }
  // In the "lifecycle focus" mode: true once the lifecycle page has put the focus on the element
  // with this title, where keys can start.
  bool lifecycle_focused(const std::string& title) const {
    return reported("lifecycle focus " + title);
  }

  TempDir home;
  TempDir runtime_dir;
  TempDir appdata;
  TempDir scratch;
  std::unique_ptr<Process> process;

 private:
  std::string m_mode;
};

}  // namespace orrery::test
