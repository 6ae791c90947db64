/*
 * Builds the Knobs record from environment variables in one pass. Outside a build with
 * ORRERY_STANDIN_FAULTS only the source and pages folder are read. Flags are on only when their
 * variable is exactly "1". Numbers are kept only when the whole value reads as an int.
 */
#include "knobs.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace standin {
namespace {

// An unset variable and one set to an empty string both count as absent.
std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

#ifdef ORRERY_STANDIN_FAULTS
// The whole text must be a decimal int: "-5" gives -5, but "12ms", " 12", "+12" or a value beyond
// int's range gives nullopt.
std::optional<int> number(const char* name) {
  const auto value = text(name);
  if (!value) {
    return std::nullopt;
  }
  int parsed = 0;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
  if (ec != std::errc() || ptr != value->data() + value->size()) {
    return std::nullopt;
  }
  return parsed;
}
#endif

}  // namespace

Knobs read_knobs() {
  Knobs knobs;
  knobs.source = text("ORRERY_LOOM_SOURCE");
  knobs.ui_dist = text("ORRERY_UI_DIST");
#ifdef ORRERY_STANDIN_FAULTS
  knobs.exit_before_port = number("ORRERY_STANDIN_EXIT_BEFORE_PORT");
  // Only "1" turns a flag on; "true" or "yes" leaves it off.
  knobs.hang_before_port = text("ORRERY_STANDIN_HANG_BEFORE_PORT") == "1";
  knobs.hang_shutdown_ms = number("ORRERY_STANDIN_HANG_SHUTDOWN_MS");
  knobs.crash_after_ms = number("ORRERY_STANDIN_CRASH_AFTER_MS");
  knobs.ignore_shutdown = text("ORRERY_STANDIN_IGNORE_SHUTDOWN") == "1";
  knobs.ignore_sigterm = text("ORRERY_STANDIN_IGNORE_SIGTERM") == "1";
  knobs.shutdown_status = number("ORRERY_STANDIN_SHUTDOWN_STATUS");
  knobs.fail_health = text("ORRERY_STANDIN_FAIL_HEALTH") == "1";
  // Unset or unreadable means no extra lines.
  knobs.stderr_lines = number("ORRERY_STANDIN_STDERR_LINES").value_or(0);
  knobs.stderr_text = text("ORRERY_STANDIN_STDERR_TEXT");
  knobs.record_file = text("ORRERY_STANDIN_RECORD");
  knobs.watch_parent = text("ORRERY_STANDIN_WATCH_PARENT") == "1";
  knobs.clear_death_signal = text("ORRERY_STANDIN_CLEAR_DEATH_SIGNAL") == "1";
  knobs.test_page = text("ORRERY_STANDIN_TEST_PAGE");
  knobs.record_times = text("ORRERY_STANDIN_RECORD_TIMES") == "1";
  knobs.detached_jobs = text("ORRERY_STANDIN_DETACHED_JOBS") == "1";
  const auto helpers = text("ORRERY_STANDIN_HELPERS");
  // Any of "1", "bare" or "stubborn" starts the helpers, and the latter two also pick the variant;
  // any other value, such as "2", leaves all three off.
  knobs.helpers = helpers == "1" || helpers == "bare" || helpers == "stubborn";
  knobs.bare_helper = helpers == "bare";
  knobs.stubborn_helpers = helpers == "stubborn";
#endif
  return knobs;
}

}  // namespace standin
