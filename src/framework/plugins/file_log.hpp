#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Opens the log file `<dir>/<stem>.log` in the first of `dirs` that can be used and makes it the
// process's log. A folder passed over is reported once on standard error and once in the log
// that is used; when none can be used the application still starts, without a log file, and says
// so on standard error.
Plugin file_log(std::vector<std::filesystem::path> dirs, std::string stem);

}  // namespace orrery::framework::plugins
