#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orrery::test {

// The real orrery-desktop started in its own HOME, runtime folder and log folder, on the
// display the test runs under (scripts/with-xvfb).
class AppUnderTest {
 public:
  // `program` defaults to the orrery-desktop of the build folder.
  explicit AppUnderTest(std::map<std::string, std::string> env_overrides = {},
                        std::vector<std::string> args = {}, std::filesystem::path program = {});

  Process& process() { return *m_process; }
  const std::map<std::string, std::string>& env() const { return m_env; }
  std::filesystem::path home() const { return m_home.path(); }
  std::filesystem::path log_path() const;

  // Starts the program once more with the same environment.
  std::unique_ptr<Process> start_again(const std::vector<std::string>& args) const;

  // True once a visible top-level window with exactly this title is mapped.
  bool wait_for_window(const std::string& title,
                       std::chrono::milliseconds timeout = hang_bound) const;
  int window_count(const std::string& title) const;

 private:
  TempDir m_home;
  TempDir m_runtime;
  TempDir m_local;
  std::map<std::string, std::string> m_env;
  std::filesystem::path m_program;
  std::unique_ptr<Process> m_process;
};

// Runs a command line through the shell and gives its standard output.
std::string capture(const std::string& command);

}  // namespace orrery::test
