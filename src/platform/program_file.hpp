#pragma once

// Whether a file is a program this machine runs: first judged by its header the way the running
// program's own header says this machine's programs look (an executable format per system), then
// proved by running it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orrery::platform {

// Succeeds when `file` starts with a whole program header of this system's executable format,
// for the running program's word size, byte order and processor, of a type that runs on its own
// (not an object file, a core dump or a text). The reason when not. Reads only the header.
Result<void> check_program_for_this_machine(const std::filesystem::path& file);

// How a program run by `run_program_alone` ended.
struct ProgramOutcome {
  // Exactly one of the two is set.
  std::optional<int> exit_code;
  std::optional<int> signal;
  // The first `output_cap` bytes of each stream.
  std::string out;
  std::string err;
};

struct LoneRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds budget{10'000};
  std::size_t output_cap = 4096;
};

// Runs `program` with `args` and nothing of this process: an empty environment, the root folder
// as its working folder, no input, no descriptor but its output and error streams, and a process
// group of its own. Gives how it ended; an error with the reason when it cannot be started
// ("cannot start it: ...") or runs past the budget, and then it is killed with all it started.
Result<ProgramOutcome> run_program_alone(const LoneRun& run);

// The system's short description of a signal, with its number ("11 (Segmentation fault)").
std::string signal_text(int signal);

}  // namespace orrery::platform
