#pragma once

// An X display of a test's own, which the test can take away.

#include <memory>
#include <string>

#include "support/test_support.hpp"

namespace orrery::test {

inline std::unique_ptr<Process> display_server() {
  return std::make_unique<Process>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               "-noreset"},
      std::map<std::string, std::string>{});
}

// The display's name once the server is ready; empty when it never is.
inline std::string display_name(const Process& xvfb) {
  if (!wait_until([&] { return xvfb.stdout_text().find('\n') != std::string::npos; },
                  start_bound)) {
    return {};
  }
  return ":" + xvfb.stdout_text().substr(0, xvfb.stdout_text().find('\n'));
}

}  // namespace orrery::test
