#pragma once

#include <string>

#include "common/result.hpp"

namespace orrery::platform {

// Hands a web address to the desktop's link handler without waiting for it.
Result<void> launch_url_handler(const std::string& url);

// Opens a link, file or folder with the user's default program, without waiting for it. The
// target goes to the opener as one argument, never through a shell.
Result<void> open_with_default_program(const std::string& target);

}  // namespace orrery::platform
