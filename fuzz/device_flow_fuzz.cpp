#include "auth/device_flow_decode.hpp"
#include "fuzz_input.hpp"

// Whatever GitHub (or something posing as it) answers, decoding and its meaning end in a value or
// an error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = orrery::fuzz::as_text(data, size);
  (void)orrery::auth::decode_device_code(body);
  if (auto poll = orrery::auth::decode_poll(body)) {
    (void)orrery::auth::classify_poll_response(std::move(*poll));
  }
  return 0;
}
