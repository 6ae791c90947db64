#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Opens the log file `<dir>/<stem>.log` in the first of `dirs` that can be used and makes it the
// process's log. A folder passed over is reported once, on standard error and in the log; when
// none can be used the application still starts, without a log file.
Plugin file_log(std::vector<std::filesystem::path> dirs, std::string stem);

}  // namespace orrery::framework::plugins
