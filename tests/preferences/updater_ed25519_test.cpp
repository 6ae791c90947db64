#include "preferences/updater_ed25519.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "preferences/updater_fixture.hpp"
#include "preferences/updater_minisign.hpp"
#include "support/test_support.hpp"

namespace orrery::preferences::minisign {
namespace {

bool streamed(const std::array<std::uint8_t, 64>& signature,
              const std::array<std::uint8_t, 32>& key, std::string_view message,
              std::size_t piece) {
  StreamingVerifier verifier(signature, key);
  for (std::size_t at = 0; at < message.size(); at += piece) {
    verifier.update(message.substr(at, piece));
  }
  return verifier.verify();
}

bool whole(const std::array<std::uint8_t, 64>& signature, const std::array<std::uint8_t, 32>& key,
           std::string_view message) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

// The check fed in pieces decides as the library's check of the whole message does, for good
// signatures and for every kind of change to the message, the signature or the key.
TEST(StreamingVerifier, DecidesAsTheLibraryDoesForTheWholeMessage) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_keypair(key.data(), secret.data());
  // A point of small order (the identity) and a non-canonical encoding of one.
  std::array<std::uint8_t, 32> identity{1};
  std::array<std::uint8_t, 32> non_canonical{};
  non_canonical.fill(0xff);
  non_canonical[31] = 0x7f;

  int accepted = 0;
  for (const std::size_t size : {0, 1, 63, 64, 65, 1000, 70'000}) {
    std::string message(size, '\0');
    randombytes_buf(message.data(), message.size());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.data());
    struct Variant {
      const char* name;
      std::array<std::uint8_t, 64> signature;
      std::array<std::uint8_t, 32> key;
      std::string message;
    };
    std::vector<Variant> variants = {{"as signed", signature, key, message}};
    if (!message.empty()) {
      auto changed = message;
      changed[size / 2] = static_cast<char>(changed[size / 2] ^ 1);
      variants.push_back({"a changed byte", signature, key, changed});
    }
    variants.push_back({"one byte more", signature, key, message + "x"});
    for (const std::size_t byte : {0, 31, 32, 63}) {
      auto flipped = signature;
      flipped[byte] ^= 0x01;
      variants.push_back({"a flipped signature bit", flipped, key, message});
    }
    // S + L satisfies the equation too; only the canonical S is a signature.
    auto s_plus_l = signature;
    unsigned carry = 0;
    const std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                0,    0,    0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0x10};
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    variants.push_back({"S plus the group order", s_plus_l, key, message});
    auto small_r = signature;
    std::copy(identity.begin(), identity.end(), small_r.begin());
    variants.push_back({"R of small order", small_r, key, message});
    variants.push_back({"a key of small order", signature, identity, message});
    variants.push_back({"a non-canonical key", signature, non_canonical, message});
    std::array<std::uint8_t, 32> other_key{};
    std::array<std::uint8_t, 64> other_secret{};
    crypto_sign_keypair(other_key.data(), other_secret.data());
    variants.push_back({"another key", signature, other_key, message});

    for (const auto& v : variants) {
      SCOPED_TRACE(::testing::Message() << v.name << ", " << size << " bytes");
      const bool expected = whole(v.signature, v.key, v.message);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}}) {
        EXPECT_EQ(streamed(v.signature, v.key, v.message, piece), expected)
            << "pieces of " << piece;
      }
      accepted += expected ? 1 : 0;
    }
  }
  EXPECT_EQ(accepted, 7) << "only the untouched signatures hold";
}

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::stoull(line.substr(6));
    }
  }
  return 0;
}

// A legacy signature over a large package is checked without holding the package in memory.
TEST(StreamingVerifier, ALargePackageWithALegacySignatureIsCheckedInPieces) {
  const test::MinisignKey key;
  const test::TempDir dir;
  const auto file = dir.path() / "package";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (int i = 0; i < 160; ++i) {
      out << block;
    }
  }
  const std::string signature_file = key.sign_file(file, false, "orrery-desktop 1.0.69");
  auto public_key = parse_public_key_base64(key.pubkey_setting());
  auto signature = parse_signature(signature_file);
  ASSERT_TRUE(public_key && signature);
  ASSERT_FALSE(signature->prehashed);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = peak_rss_kib();
  const auto verified = verify_file(*public_key, *signature, file);
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_LT(peak_rss_kib(), before + 32 * 1024) << "the package was held in memory";
}

}  // namespace
}  // namespace orrery::preferences::minisign
