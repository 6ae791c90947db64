/*
 * Feeds arbitrary text to both GitHub user and identity parsers; only a crash or sanitizer report
 * fails.
 */
#include "auth/identity.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(orrery::fuzz::as_text(data, size));
  (void)orrery::auth::parse_github_user(text);
  (void)orrery::auth::parse_identity(text);
  return 0;
}
