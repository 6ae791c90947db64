#include "fuzz_input.hpp"
#include "window_state.hpp"

// A state that reads back must write and read again to the same state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = orrery::parse_window_state(orrery::fuzz::as_text(data, size));
  if (state) {
    const auto text = orrery::window_state_json(*state);
    const auto again = orrery::parse_window_state(text);
    if (!again || orrery::window_state_json(*again) != text) {
      __builtin_trap();
    }
  }
  return 0;
}
