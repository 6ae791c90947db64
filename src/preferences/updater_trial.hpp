#pragma once

// The proof that a downloaded program runs on this machine: it is started in its `--version`
// mode and must name the offered version. A header that looks right says nothing of the loader
// and libraries a release built elsewhere needs.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace orrery::preferences {

// Succeeds when `program --version`, run alone (no environment, no input, no display) within
// `budget`, exits 0 having printed exactly the version line of `offered`; the reason when not.
Result<void> check_program_answers(const std::filesystem::path& program, std::string_view offered,
                                   std::chrono::milliseconds budget);

}  // namespace orrery::preferences
