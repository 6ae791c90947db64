/*
 * Logs refusals through the core's tally: the first of a road from a source alone, later ones as
 * one counted line.
 */
#include "framework/page_boundary/refusal_log.hpp"

#include "framework/app_core.hpp"
#include "logging.hpp"

namespace orrery::framework {

void log_refusal(AppCore& core, std::string_view source, std::string_view road,
                 std::string_view who) {
  // Road and source joined by a newline form the tally key.
  const auto key = std::string(road) + '\n' + std::string(source);
  const auto count = core.refusals.note(key, RefusalTally::Clock::now());
  if (count == 1) {
    logging::warn(logging::target::root, "refused {} to {}", road, who);
  } else if (count > 1) {
    logging::warn(logging::target::root, "refused {} to {} {} more times since the last line", road,
                  who, count);
  }
}

}  // namespace orrery::framework
