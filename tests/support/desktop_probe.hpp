#pragma once

// Looks at the program from outside, as the desktop and its user do: window properties, the text
// a user selects and copies, files and processes.

#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

struct CommandResult {
  std::optional<int> code;
  std::string output;  // standard output, then standard error
};

// Runs `argv` (looked up on PATH) with the environment plus `env`, within `timeout`.
inline CommandResult run_command(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Process process("/usr/bin/env", argv, env);
  CommandResult result;
  result.code = process.wait(timeout);
  result.output = process.stdout_text() + process.stderr_text();
  return result;
}

// The X id of the visible top-level window titled exactly `title`, or "" when there is none.
inline std::string window_id(const std::string& title) {
  const auto ids = capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// "NAME(TYPE) = value" of one property of a window, as xprop prints it.
inline std::string window_property(const std::string& window, const std::string& property) {
  return capture("xprop -id " + window + " " + property + " 2>/dev/null");
}

// The text of the page in `window`, as a user gets it: focus the window, Select All, Copy, and
// read the clipboard.
inline std::string copied_page_text(const std::string& window) {
  capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+a ctrl+c 2>&1");
  return capture("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}

// Copies the page's text until it holds `needle` or `timeout` passes; gives the last text copied.
inline std::string wait_for_page_text(const std::string& window, const std::string& needle,
                                      std::chrono::milliseconds timeout) {
  std::string text;
  wait_until(
      [&] {
        text = copied_page_text(window);
        return text.find(needle) != std::string::npos;
      },
      timeout);
  return text;
}

// The pid of the first process whose executable is `program`.
inline std::optional<pid_t> find_process_of(const std::filesystem::path& program) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(program, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) == wanted && !link_ec) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// A process's command line, one entry per argument.
inline std::vector<std::string> command_line_of(pid_t pid) {
  const auto raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (const char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

}  // namespace orrery::test
