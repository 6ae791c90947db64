#include "context/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orrery::context {
namespace {

namespace fs = std::filesystem;

fs::path front_end_output() {
  return test::source_dir() / "dist" / "eval-ui";
}

// Every file of the build output, by URL path.
std::set<std::string> output_keys() {
  std::set<std::string> keys;
  for (const auto& item : fs::recursive_directory_iterator(front_end_output())) {
    if (item.is_regular_file()) {
      keys.insert("/" + fs::relative(item.path(), front_end_output()).generic_string());
    }
  }
  return keys;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

std::string first_key_with(std::string_view prefix, std::string_view suffix) {
  for (const auto& asset : asset_table()) {
    if (asset.key.starts_with(prefix) && asset.key.ends_with(suffix)) {
      return std::string(asset.key);
    }
  }
  return {};
}

TEST(AssetTable, HoldsEveryFileOfTheBuildOutputSortedAndRoundTrips) {
  const auto table = asset_table();
  std::set<std::string> keys;
  for (const auto& asset : table) {
    keys.insert(std::string(asset.key));
  }
  EXPECT_EQ(keys, output_keys());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Asset& a, const Asset& b) { return a.key < b.key; }));
  for (const auto& asset : table) {
    SCOPED_TRACE(std::string(asset.key));
    const auto plain = get_asset(asset.key);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, test::read_file(front_end_output() / std::string(asset.key).substr(1)));
    // The stream header's window bits: 22 is encoded as 0b1011 in the low four bits.
    ASSERT_FALSE(asset.brotli.empty());
    EXPECT_EQ(asset.brotli[0] & 0x0F, 0x0B);
  }
}

TEST(AssetTable, HoldsThePagesImagesAndFonts) {
  for (const char* key : {"/index.html", "/lifecycle.html", "/preferences.html", "/favicon.png",
                          "/skill-loom-logo.png"}) {
    EXPECT_TRUE(get_asset(key).has_value()) << key;
  }
  EXPECT_FALSE(first_key_with("/assets/lifecycle-", ".js").empty());
  EXPECT_FALSE(first_key_with("/assets/inter-tight-latin-wght-normal-", ".woff2").empty());
}

TEST(AssetTable, DigestsAreTheSha256OfTheScriptFilesSorted) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::string> expected;
  for (const auto& key : output_keys()) {
    if (key.ends_with(".js")) {
      expected.push_back(sha256_source(test::read_file(front_end_output() / key.substr(1))));
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  const auto digests = script_digests();
  EXPECT_EQ(std::vector<std::string>(digests.begin(), digests.end()), expected);
  for (const auto& digest : digests) {
    EXPECT_EQ(digest.size(), 53u);
  }
}

TEST(AssetKeys, AreNormalised) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"lifecycle.html", "/lifecycle.html"},
      {"/lifecycle.html", "/lifecycle.html"},
      {"//assets///x.js", "/assets/x.js"},
      {"lifecycle.html?mode=instances", "/lifecycle.html"},
      {"/preferences.html#updates", "/preferences.html"},
      {"/a/?q=1#f", "/a"},
      {"", "/"},
      {"?mode=instances", "/"},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(normalize_asset_key(path), key) << path;
  }
  EXPECT_EQ(get_asset("lifecycle.html"), get_asset("/lifecycle.html"));
  EXPECT_FALSE(get_asset("/nothing-here.html").has_value());
}

TEST(AssetRequests, ResolveByPathThenHtmlThenIndexThenMainPage) {
  const auto index = get_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  const std::string script = first_key_with("/assets/", ".js");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"lifecycle.html?mode=instances", "/lifecycle.html"},
      {"/lifecycle.html", "/lifecycle.html"},
      {"preferences", "/preferences.html"},
      {"/preferences?x=1", "/preferences.html"},
      {"/favicon.png", "/favicon.png"},
      {"/skill-loom-logo.png", "/skill-loom-logo.png"},
      {script, script},
      {"/assets/no-such-file-123.js", "/index.html"},
      {"/api/health", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/..%2F..%2Fetc%2Fpasswd", "/index.html"},
      {"/%2e%2e/lifecycle.html", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(std::string(path));
    const auto served = resolve_asset(path);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->bytes, get_asset(key).value());
  }
}

TEST(AssetRequests, CarryTheContentTypeOfTheFile) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"/lifecycle.html", "text/html"},
      {first_key_with("/assets/", ".js"), "text/javascript"},
      {first_key_with("/assets/", ".css"), "text/css"},
      {"/favicon.png", "image/png"},
      {first_key_with("/assets/", ".woff2"), "font/woff2"},
      {"/api/health", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    const auto served = resolve_asset(path);
    ASSERT_TRUE(served.ok()) << path;
    EXPECT_EQ(served->content_type, type) << path;
  }
  EXPECT_EQ(content_type_for("/data/x.json"), "application/json");
  EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/assets.d/file"), "application/octet-stream");
}

TEST(AssetRequests, TakeThePathOfASchemeUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"loom://localhost/lifecycle.html?mode=instances", "/lifecycle.html?mode=instances"},
      {"loom://localhost/", "/"},
      {"loom://localhost", ""},
      {"loom://localhost?x=1", "?x=1"},
      {"/already/a/path", "/already/a/path"},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(request_path(url), path) << url;
  }
}

}  // namespace
}  // namespace orrery::context
