#pragma once

// Ed25519 verification of a message that arrives in pieces. The library verifies only a message
// held whole; a legacy minisign signature covers the package's bytes themselves, and a package
// may be as large as the executable with its resources.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace orrery::preferences::minisign {

class StreamingVerifier {
 public:
  // Sodium must be initialised.
  StreamingVerifier(const std::array<std::uint8_t, 64>& signature,
                    const std::array<std::uint8_t, 32>& public_key);
  void update(std::string_view piece);
  // Whether the signature holds for everything given to `update`, by the rules the library's own
  // check applies (canonical scalar, no small-order or non-canonical point). Once only.
  bool verify();

 private:
  std::array<std::uint8_t, 64> m_signature;
  std::array<std::uint8_t, 32> m_public_key;
  crypto_hash_sha512_state m_hash{};
};

}  // namespace orrery::preferences::minisign
