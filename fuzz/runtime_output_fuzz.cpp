/*
 * Splits the input at newlines. The last line needs no newline, since substr with npos takes the
 * rest. A token that parses must never be empty.
 */
#include "fuzz_input.hpp"
#include "sidecar/output.hpp"

// Every line of the runtime's output goes through both readers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = orrery::fuzz::as_text(data, size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    (void)orrery::sidecar::parse_listen_port(line);
    if (const auto token = orrery::sidecar::parse_loom_token(line); token && token->empty()) {
      __builtin_trap();
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return 0;
}
