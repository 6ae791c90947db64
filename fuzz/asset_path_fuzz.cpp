#include "context/assets.hpp"
#include "fuzz_input.hpp"

// Whatever the address, the answer is an entry of the table, read by its key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orrery::context::request_path(orrery::fuzz::as_text(data, size));
  if (const auto served = orrery::context::resolve_asset(path);
      served && !orrery::context::get_asset(served->key)) {
    __builtin_trap();
  }
  return 0;
}
