#include "framework/last_guard.hpp"

#include <cstdio>

#include "logging.hpp"

namespace orrery::framework {

void log_unexpected_error(std::string_view where, std::exception_ptr error) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    logging::error(logging::target::root, "unexpected error in {}: {}", where, what);
  } catch (...) {
    // The log itself failed; standard error is the last place left.
    std::fprintf(stderr, "unexpected error in %.*s: %s\n", static_cast<int>(where.size()),
                 where.data(), what.c_str());
  }
}

}  // namespace orrery::framework
