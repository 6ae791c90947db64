#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orrery::platform {

// The running executable's path and folder, as they were at the first call: call it at start,
// before anything can replace the file.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

// This process's command line, the program path first.
std::vector<std::string> command_line();

std::string current_dir();

// Starts `program` with `args` (args[0] included) as a process of its own that outlives this
// one; nothing waits for it.
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

}  // namespace orrery::platform
