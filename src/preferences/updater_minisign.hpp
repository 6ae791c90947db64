#pragma once

// Verification of minisign signatures: Ed25519 over the file ("Ed") or over its BLAKE2b-512
// digest ("ED"), plus the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orrery::preferences::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is a public-key file (an untrusted comment line and the key line), or just the key line.
Result<PublicKey> parse_public_key(std::string_view text);
// The updater setting: the base64 text of a whole public-key file.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The four lines of a .minisig file.
Result<Signature> parse_signature(std::string_view text);

// Checks `file` against the signature and the key; reads the file in pieces when prehashed.
Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file);

// Decodes standard base64 (newlines ignored).
Result<std::string> decode_base64(std::string_view text);

}  // namespace orrery::preferences::minisign
