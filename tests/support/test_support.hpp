#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orrery::test {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// How long a program under test may take to start and show its first page. A start takes a
// few seconds; with sanitizers on a busy two-core machine it can take many times that.
inline constexpr std::chrono::seconds start_bound{90};

// How long a real-window test waits for what must come: a page to show, a window to appear or
// go, a program to end after it was asked to. It bounds a hang only; the wait ends as soon as the
// thing comes, so a quiet machine stays fast.
inline constexpr std::chrono::seconds hang_bound{120};

// How long a host (the test binary started again as a small app on the framework) may spend on
// its steps before it gives up and reports what it saw. It bounds a hang, not a slow machine's
// start; the test waits longer still, so the host's own report comes first.
inline constexpr std::chrono::seconds host_bound{180};
inline constexpr std::chrono::seconds host_wait = host_bound + std::chrono::seconds{60};

// A loopback port nothing listens on: bound once, then closed.
std::uint16_t dead_port();

// Polls `condition` every 20 ms until it holds or `timeout` passes. The default is generous: it
// only bounds a failure, and a loaded machine may take long to reach a state that does come.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A real child process with its own environment; killed at the end when still running.
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env_overrides,
          const std::filesystem::path& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return m_pid; }
  // The exit status (or 128 + signal), when the process ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int signo) const;
  // What the process wrote so far to standard output / standard error.
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::filesystem::path m_out;
  std::filesystem::path m_err;
  TempDir m_io;
};

std::filesystem::path binary_dir();
std::filesystem::path source_dir();

}  // namespace orrery::test
