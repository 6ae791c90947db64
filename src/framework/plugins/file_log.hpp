#pragma once

#include <filesystem>
#include <string>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Opens the log file `<dir>/<stem>.log` and makes it the process's log; the application cannot
// be built without it.
Plugin file_log(std::filesystem::path dir, std::string stem);

}  // namespace orrery::framework::plugins
