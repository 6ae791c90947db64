#include "preferences/updater_ed25519.hpp"

namespace orrery::preferences::minisign {
namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L: a scalar with L added would pass the equation too, and make signatures malleable.
bool is_canonical_scalar(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    const auto at = static_cast<std::size_t>(i);
    if (s[at] != group_order[at]) {
      return s[at] < group_order[at];
    }
  }
  return false;
}

}  // namespace

StreamingVerifier::StreamingVerifier(const std::array<std::uint8_t, 64>& signature,
                                     const std::array<std::uint8_t, 32>& public_key)
    : m_signature(signature), m_public_key(public_key) {
  // h = SHA-512(R || A || M), as in the one-piece check.
  crypto_hash_sha512_init(&m_hash);
  crypto_hash_sha512_update(&m_hash, m_signature.data(), 32);
  crypto_hash_sha512_update(&m_hash, m_public_key.data(), m_public_key.size());
}

void StreamingVerifier::update(std::string_view piece) {
  crypto_hash_sha512_update(&m_hash, reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
}

bool StreamingVerifier::verify() {
  const std::uint8_t* r = m_signature.data();
  const std::uint8_t* s = m_signature.data() + 32;
  // Both points canonical, on the curve, in the main subgroup and not of small order.
  if (!is_canonical_scalar(s) || crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(m_public_key.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_final(&m_hash, digest.data());
  std::array<std::uint8_t, 32> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  // [S]B must equal R + [h]A.
  std::array<std::uint8_t, 32> s_b{};
  std::array<std::uint8_t, 32> h_a{};
  std::array<std::uint8_t, 32> expected{};
  if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(h_a.data(), h.data(), m_public_key.data()) != 0 ||
      crypto_core_ed25519_add(expected.data(), r, h_a.data()) != 0) {
    return false;
  }
  return sodium_memcmp(s_b.data(), expected.data(), expected.size()) == 0;
}

}  // namespace orrery::preferences::minisign
