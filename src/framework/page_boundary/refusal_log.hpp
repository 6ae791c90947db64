#pragma once

// Private to the framework: the log lines of what the page boundary refused.

#include <string>
#include <string_view>

namespace orrery::framework {

class AppCore;

// Logs "refused {road} to {who}" once, then repeats of the same road from the same `source` (a
// document, a window) as one line with their count, at most once a minute.
void log_refusal(AppCore& core, std::string_view source, std::string_view road,
                 std::string_view who);

}  // namespace orrery::framework
