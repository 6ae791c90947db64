/*
 * Starts the desktop program under test with its own environment. The constructor points HOME, the
 * runtime folder, the config folder and LOCALAPPDATA at temporary folders, lays the caller's
 * overrides over them, and starts the first process. start_again and log_path reuse that stored
 * environment, so a later instance finds the earlier one's files. Window checks run xdotool
 * through the shell and count the ids it prints.
 */
#include "support/app_under_test.hpp"

#include <cstdio>

namespace orrery::test {

AppUnderTest::AppUnderTest(std::map<std::string, std::string> env_overrides,
                           std::vector<std::string> args, std::filesystem::path program)
    : m_program(program.empty() ? binary_dir() / "orrery-desktop" : std::move(program)) {
  // The temporary folders are members declared before m_env, so they already exist when the body
  // runs.
  m_env = {
      {"HOME", m_home.path().string()},
      {"XDG_RUNTIME_DIR", m_runtime.path().string()},
      {"XDG_CONFIG_HOME", (m_home.path() / ".config").string()},
      {"LOCALAPPDATA", m_local.path().string()},
      {"NO_AT_BRIDGE", "1"},
  };
  // Overrides are applied after the defaults, so a test can replace HOME or any other entry.
  for (auto& [key, value] : env_overrides) {
    m_env[key] = value;
  }
  m_process = std::make_unique<Process>(m_program, args, m_env);
}

std::filesystem::path AppUnderTest::log_path() const {
  return std::filesystem::path(m_env.at("LOCALAPPDATA")) / "Orrery" / "Logs" / "orrery.log";
}

std::unique_ptr<Process> AppUnderTest::start_again(const std::vector<std::string>& args) const {
  return std::make_unique<Process>(m_program, args, m_env);
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    ::pclose(pipe);
  }
  return out;
}

int AppUnderTest::window_count(const std::string& title) const {
  // The title is anchored with ^ and $ so only an exact match counts, and each match adds one
  // line.
  const auto ids = capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  int count = 0;
  for (const char c : ids) {
    count += c == '\n' ? 1 : 0;
  }
  return count;
}

bool AppUnderTest::wait_for_window(const std::string& title,
                                   std::chrono::milliseconds timeout) const {
  return wait_until([&] { return window_count(title) > 0; }, timeout);
}

}  // namespace orrery::test
