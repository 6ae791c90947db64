/*
 * Decodes arbitrary text as a wire response and as a quota cache, and requires any cache that
 * decodes to survive being written back out and read again.
 */
#include "fuzz_input.hpp"
#include "quota/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orrery::fuzz::as_text(data, size);
  (void)orrery::quota::decode_wire_response(text);
  if (const auto cache = orrery::quota::decode_quota_cache(text)) {
    // What the cache writer writes must read back.
    if (!orrery::quota::decode_quota_cache(orrery::quota::to_json(*cache).dump(2))) {
      __builtin_trap();
    }
  }
  return 0;
}
