/*
 * Tests the minisign reading and verifying code: a helper parses the public key setting and a
 * signature file, then verifies a file on disk, returning the first failure. Both signature forms,
 * prehashed and legacy, run through each table. The tables change one thing at a time and require
 * that each change is refused with a message naming its cause. Malformed signature and key texts
 * must not parse, and the built-in key setting must parse.
 */
#include "preferences/updater_minisign.hpp"

#include <gtest/gtest.h>

#include "context/config.hpp"
#include "preferences/updater_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::preferences::minisign {
namespace {

using test::MinisignKey;

// The temporary directory is declared before file, so file can be built from its path during
// construction.
struct Signed {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "package";
};

// Any parse failure is returned unchanged, so a test sees which stage refused.
Result<void> check(const MinisignKey& key, const std::string& signature_file,
                   const std::filesystem::path& file) {
  auto public_key = parse_public_key_base64(key.pubkey_setting());
  if (!public_key) {
    return fail(public_key.error());
  }
  auto signature = parse_signature(signature_file);
  if (!signature) {
    return fail(signature.error());
  }
  return verify_file(*public_key, *signature, file);
}

TEST(Minisign, BothFormsOfTheToolVerifyTheirFile) {
  const MinisignKey key;
  Signed package;
  // A 200,000-byte file, so verification works over more than a trivial amount of data.
  test::write_file(package.file, std::string(200'000, 'p') + "end");
  for (const bool prehashed : {false, true}) {
    const auto result =
        check(key, key.sign(test::read_file(package.file), prehashed), package.file);
    EXPECT_TRUE(result) << "prehashed=" << prehashed << ": " << (result ? "" : result.error());
  }
}

// One byte changed in the given base64 line of a signature file.
std::string flip_in_line(std::string text, int line_index, std::size_t byte) {
  // Skips line_index newlines to reach the wanted line, decodes its base64, flips the lowest bit
  // of one byte and writes the re-encoded line back. The cases use index 1 for the signature and
  // index 3 for the comment's signature.
  std::size_t start = 0;
  for (int i = 0; i < line_index; ++i) {
    start = text.find('\n', start) + 1;
  }
  const std::size_t end = text.find('\n', start);
  std::string raw = test::from_base64(text.substr(start, end - start));
  raw[byte] = static_cast<char>(raw[byte] ^ 0x01);
  return text.replace(start, end - start, test::to_base64(raw));
}

TEST(Minisign, RefusesEveryChangeInBothForms) {
  const MinisignKey key;
  const MinisignKey other;
  // Same key id but different key material, so the mismatch is caught by the signature check
  // rather than the key-id check.
  const MinisignKey impostor = key.with_same_id();
  const std::string data(5000, 'd');
  std::string flipped_data = data;
  flipped_data[2500] = 'e';
  for (const bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string good = key.sign(data, prehashed);
    std::string other_comment = good;
    // Changes the trusted comment while keeping its signature; replace throws out_of_range if the
    // text has no "timestamp:1".
    other_comment.replace(other_comment.find("timestamp:1"), 11, "timestamp:2");
    struct Case {
      const char* name;
      // Which key's public setting is used to verify this case.
      const MinisignKey& verifier;
      std::string signature;
      std::string package;
      const char* expected;
    };
    const Case cases[] = {
        {"untouched", key, good, data, ""},
        {"a byte of the package", key, good, flipped_data, "does not match its signature"},
        {"a byte of the signature", key, flip_in_line(good, 1, 40), data,
         "does not match its signature"},
        {"a byte of the comment signature", key, flip_in_line(good, 3, 20), data,
         "trusted comment"},
        {"the trusted comment", key, other_comment, data, "trusted comment"},
        {"another key", other, good, data, "different key"},
        {"another key claiming the same id", key, impostor.sign(data, prehashed), data,
         "does not match its signature"},
    };
    for (const auto& c : cases) {
      Signed package;
      test::write_file(package.file, c.package);
      const auto result = check(c.verifier, c.signature, package.file);
      // An empty expectation means the signature must verify.
      if (std::string_view(c.expected).empty()) {
        EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        continue;
      }
      ASSERT_FALSE(result) << c.name;
      // A substring match, so only the cause needs to appear in the message.
      EXPECT_NE(result.error().find(c.expected), std::string::npos)
          << c.name << ": " << result.error();
    }
  }
}

TEST(Minisign, MalformedTextsAreRefused) {
  const MinisignKey key;
  const std::string good = key.sign("x", false);
  // Four texts that must not parse: empty, a line that is not base64, a file cut before its
  // trusted comment, and a hand-built one.
  for (const std::string& text :
       {std::string(), std::string("untrusted comment: x\nnot base64!\ntrusted comment: t\nAAAA\n"),
        good.substr(0, good.find("trusted comment: ", 20)),
        std::string("untrusted comment: x\n") + test::to_base64("Zz" + std::string(72, 'a')) +
            "\ntrusted comment: t\n" + test::to_base64(std::string(64, 'a')) + "\n"}) {
    EXPECT_FALSE(parse_signature(text)) << text;
  }
  EXPECT_FALSE(parse_public_key_base64("not base64"));
  // A base64 wrapper around a whole file text, rather than raw key bytes, must be refused.
  EXPECT_FALSE(parse_public_key_base64(test::to_base64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, TheBuiltInSettingIsAPublicKeyFile) {
  // The setting built into the program must itself parse as a public key.
  const auto key = parse_public_key_base64(build::updater_pubkey);
  ASSERT_TRUE(key) << key.error();
  // minisign shows the id as a little-endian number: 8BEB1A023A87E7CE.
  EXPECT_EQ(key->key_id[0], 0xCE);
  EXPECT_EQ(key->key_id[7], 0x8B);
}

}  // namespace
}  // namespace orrery::preferences::minisign
