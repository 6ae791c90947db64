#pragma once

#include <string_view>
#include <vector>

#include "process_discovery/instance.hpp"

namespace orrery::process_discovery {

// The instances named by "pid|port|cmdline" lines; lines that do not qualify are skipped.
std::vector<DetectedInstance> parse_query_output(std::string_view output);

// Runs the process query of this system; an empty list when it cannot run.
std::vector<DetectedInstance> query_processes();

}  // namespace orrery::process_discovery
