#pragma once

// Whether a file is a program this machine runs, judged by its header the way the running
// program's own header says this machine's programs look (an executable format per system).

#include <filesystem>

#include "common/result.hpp"

namespace orrery::platform {

// Succeeds when `file` starts with a whole program header of this system's executable format,
// for the running program's word size, byte order and processor, of a type that runs on its own
// (not an object file, a core dump or a text). The reason when not. Reads only the header.
Result<void> check_program_for_this_machine(const std::filesystem::path& file);

}  // namespace orrery::platform
