#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace orrery::platform {

// How long an opener is given to tell whether it could open its target. Some desktops' openers
// stay until the program they started ends; one still running then counts as launched.
inline constexpr std::chrono::milliseconds opener_verdict_budget{3000};

// Hands a web address to the desktop's link handler. Blocks until the handler ends (at most
// `budget`) and fails with what it reported when it ends with a failure.
Result<void> launch_url_handler(const std::string& url,
                                std::chrono::milliseconds budget = opener_verdict_budget);

// Opens a link, file or folder with the user's default program, blocking as above. The target
// goes to the opener as one argument, never through a shell.
Result<void> open_with_default_program(const std::string& target,
                                       std::chrono::milliseconds budget = opener_verdict_budget);

}  // namespace orrery::platform
