#include "fuzz_input.hpp"
#include "preferences/updater_label.hpp"
#include "preferences/updater_minisign.hpp"

// Fields: public-key text, signature text (its trusted comment judged as a signed label), the
// base64 setting form of a key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = orrery::preferences::minisign;
  const auto fields = orrery::fuzz::split_fields(orrery::fuzz::as_text(data, size), 3);
  (void)minisign::parse_public_key(fields[0]);
  if (fields.size() > 1) {
    if (const auto signature = minisign::parse_signature(fields[1])) {
      (void)orrery::preferences::check_signed_label(signature->trusted_comment, "1.0.69");
    }
    (void)orrery::preferences::check_signed_label(fields[1], "1.0.69-rc.1+build.5");
  }
  if (fields.size() > 2) {
    (void)minisign::parse_public_key_base64(fields[2]);
    (void)minisign::decode_base64(fields[2]);
  }
  return 0;
}
