#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orrery::platform {

// A short-lived helper program run to its end within a time budget.
struct BoundedRun {
  // A bare name is looked up on PATH. No shell is involved.
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing entries of) this process's environment.
  std::map<std::string, std::string> extra_env;
  std::chrono::milliseconds budget{5000};
  std::chrono::milliseconds poll_interval{20};
};

struct BoundedRunOutput {
  // Absent when the program ended by a signal.
  std::optional<int> exit_code;
  // Raw bytes; standard error is read and dropped.
  std::string stdout_bytes;
};

// Starts the program with its standard output and error on pipes and its standard input
// inherited, polls for its end every interval and drains the pipes while it runs. Gives nothing
// when it cannot be started, when waiting fails, or when it runs past the budget; it is then
// killed together with anything it started.
std::optional<BoundedRunOutput> run_bounded(const BoundedRun& run);

}  // namespace orrery::platform
