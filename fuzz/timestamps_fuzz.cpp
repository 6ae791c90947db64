#include "fuzz_input.hpp"
#include "preferences/updater_clock.hpp"
#include "preferences/updater_version.hpp"
#include "process_discovery/lock_files.hpp"
#include "quota/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orrery::fuzz::as_text(data, size);
  // A time whose fields are all in range always reads.
  if (orrery::quota::rfc3339_fields_in_range(text) && !orrery::quota::parse_rfc3339_ms(text)) {
    __builtin_trap();
  }
  (void)orrery::process_discovery::parse_started_at(text);
  if (const auto seconds = orrery::preferences::parse_last_checked_at(text);
      seconds && *seconds >= 0) {
    (void)orrery::preferences::format_utc_seconds(static_cast<std::uint64_t>(*seconds));
  }
  if (const auto version = orrery::preferences::parse_semver(text)) {
    // A version that reads must print to a text that reads as the same version.
    const auto again = orrery::preferences::parse_semver(orrery::preferences::to_string(*version));
    if (!again ||
        orrery::preferences::to_string(*again) != orrery::preferences::to_string(*version)) {
      __builtin_trap();
    }
  }
  return 0;
}
