#include "preferences/updater_minisign.hpp"

#include <gtest/gtest.h>

#include "context/config.hpp"
#include "preferences/updater_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::preferences::minisign {
namespace {

using test::MinisignKey;

struct Signed {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "package";
};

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

TEST(Minisign, BothFormsVerifyTheirFile) {
  const MinisignKey key;
  Signed package;
  test::write_file(package.file, std::string(200'000, 'p') + "end");
  for (const bool prehashed : {false, true}) {
    const auto result =
        check(key, key.sign(test::read_file(package.file), prehashed), package.file);
    EXPECT_TRUE(result) << "prehashed=" << prehashed << ": " << result.error();
  }
}

TEST(Minisign, RefusesWhatDoesNotMatch) {
  const MinisignKey key;
  const MinisignKey other;
  const MinisignKey impostor = key.with_same_id();
  Signed package;
  const std::string data = "the real package";
  test::write_file(package.file, data);
  const std::string good = key.sign(data, true);

  struct Case {
    const char* name;
    const MinisignKey& verifier;
    std::string signature;
    const char* expected;
  };
  std::string forged_comment = good;
  forged_comment.replace(forged_comment.find("timestamp:"), 10, "timestamp:9");
  const Case cases[] = {
      {"another key", other, good, "different key"},
      {"same id, other key", impostor, good, "does not match its signature"},
      {"other content", key, key.sign("something else", true), "does not match its signature"},
      {"legacy form, other content", key, key.sign("something else", false), "does not match"},
      {"trusted comment changed", key, forged_comment, "trusted comment"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.verifier, c.signature, package.file);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.expected), std::string::npos)
        << c.name << ": " << result.error();
  }
}

TEST(Minisign, MalformedTextsAreRefused) {
  const MinisignKey key;
  const std::string good = key.sign("x", false);
  for (const std::string& text :
       {std::string(), std::string("untrusted comment: x\nnot base64!\ntrusted comment: t\nAAAA\n"),
        good.substr(0, good.find("trusted comment: ", 20)),
        std::string("untrusted comment: x\n") + test::to_base64("Zz" + std::string(72, 'a')) +
            "\ntrusted comment: t\n" + test::to_base64(std::string(64, 'a')) + "\n"}) {
    EXPECT_FALSE(parse_signature(text)) << text;
  }
  EXPECT_FALSE(parse_public_key_base64("not base64"));
  EXPECT_FALSE(parse_public_key_base64(test::to_base64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, TheBuiltInSettingIsAPublicKeyFile) {
  const auto key = parse_public_key_base64(build::updater_pubkey);
  ASSERT_TRUE(key) << key.error();
  // minisign shows the id as a little-endian number: 8BEB1A023A87E7CE.
  EXPECT_EQ(key->key_id[0], 0xCE);
  EXPECT_EQ(key->key_id[7], 0x8B);
}

}  // namespace
}  // namespace orrery::preferences::minisign
