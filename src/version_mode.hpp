#pragma once

// The program's `--version` answer. An update runs a downloaded program this way before it
// replaces the installed one, so the mode starts nothing: no display, no log, no settings, no
// single-instance check, no file touched.

#include <string>
#include <string_view>

namespace orrery {

// The one line the program prints for `--version`, without its line end.
std::string version_line(std::string_view version);

// Whether the command line asks for the version alone (the program name, then `--version`).
bool is_version_request(int argc, const char* const* argv);

// Prints the version line of this build; the exit code (0, or 1 when it could not be written).
int answer_version_request();

}  // namespace orrery
