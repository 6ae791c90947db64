/*
 * Reads arbitrary text as an update manifest against version 1.0.0, once with each value of the
 * flag.
 */
#include "fuzz_input.hpp"
#include "preferences/updater_facility.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orrery::fuzz::as_text(data, size);
  (void)orrery::preferences::read_manifest(text, "1.0.0", false);
  (void)orrery::preferences::read_manifest(text, "1.0.0", true);
  return 0;
}
