#include "fuzz_input.hpp"
#include "process_discovery/process_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto instances =
      orrery::process_discovery::parse_query_output(orrery::fuzz::as_text(data, size));
  for (const auto& instance : instances) {
    // Command lines are cut to a bounded length, whole characters kept.
    if (instance.cmdline.size() > orrery::process_discovery::max_cmdline_bytes) {
      __builtin_trap();
    }
  }
  return 0;
}
