/*
 * Runs lock-file parsing on arbitrary text, then the source and start-time readers on its fields,
 * and the start-time reader on the whole text.
 */
#include "fuzz_input.hpp"
#include "process_discovery/lock_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrery::process_discovery;
  const auto text = orrery::fuzz::as_text(data, size);
  if (const auto lock = parse_lock_file(text)) {
    (void)source_from_lock(lock->source);
    (void)parse_started_at(lock->started_at);
  }
  (void)parse_started_at(text);
  return 0;
}
