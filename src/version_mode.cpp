/*
 * Builds and prints the --version answer: the request is recognised only as exactly one argument,
 * and the reply is this build's version line written to stdout and flushed.
 */
#include "version_mode.hpp"

#include <cstdio>

#include "context/build_settings.hpp"

namespace orrery {

std::string version_line(std::string_view version) {
  return "orrery-desktop " + std::string(version);
}

bool is_version_request(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--version";
}

int answer_version_request() {
  const std::string line = version_line(context::build_settings().version) + "\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // A short write or a failed flush gives exit code 1.
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orrery
