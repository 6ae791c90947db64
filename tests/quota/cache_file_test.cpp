/*
 * Tests cover the quota cache file under `$HOME/.orrery/cache/quota.json`. They check the exact
 * text `save_quota_cache` writes and what `load_quota_cache` returns for a missing, unreadable or
 * damaged file. A file that cannot be read as a cache is moved aside before being overwritten, and
 * only the five newest moved copies are kept. The endpoint's body is decoded by
 * `decode_wire_response` and `QuotaError` provides the display texts; both are checked here too.
 */
#include "quota/cache_file.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "quota/fake_platform.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::quota {
namespace {

namespace fs = std::filesystem;
using orrery::test::ScopedEnv;
using orrery::test::TempDir;

// Field values match `sample_text`. The 1250 ms skew equals `local_at_sync` minus `serverNow`:
// 12:00:01.250 − 12:00:00.
QuotaCache sample_cache() {
  QuotaCache cache;
  cache.response.tier = Tier::Pro;
  cache.response.skill_count = 12;
  cache.response.skill_limit = std::nullopt;
  cache.response.last_synced_at = "2024-02-29T08:00:00Z";
  cache.response.grace_period_days_remaining = -1;
  cache.response.server_now = "2024-03-01T12:00:00Z";
  cache.local_at_sync = "2024-03-01T12:00:01.250Z";
  cache.clock_skew_ms = 1250;
  return cache;
}

// The exact bytes a save must produce: two-space indent, camelCase inside `response`, snake_case
// outside, an explicit null for `skillLimit`, and no trailing newline.
constexpr const char* sample_text = R"({
  "response": {
    "tier": "pro",
    "skillCount": 12,
    "skillLimit": null,
    "lastSyncedAt": "2024-02-29T08:00:00Z",
    "gracePeriodDaysRemaining": -1,
    "serverNow": "2024-03-01T12:00:00Z"
  },
  "local_at_sync": "2024-03-01T12:00:01.250Z",
  "clock_skew_ms": 1250
})";

TEST(QuotaCacheFile, SavesTheExactTextAndReadsItBack) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(save_quota_cache(sample_cache()));
  const auto path = home.path() / ".orrery" / "cache" / "quota.json";
  EXPECT_EQ(quota_cache_path(), path);
  EXPECT_EQ(orrery::test::read_file(path), sample_text);

  const auto loaded = load_quota_cache();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // Compared through `to_json`, so every field must survive the round trip.
  EXPECT_EQ(to_json(**loaded), to_json(sample_cache()));
}

// A missing file is not an error, just no cache. An unset or empty HOME gives no path, no cache on
// load, and an io error on save.
TEST(QuotaCacheFile, MissingFileAndMissingHomeGiveNoCache) {
  TempDir home;
  {
    ScopedEnv env("HOME", home.path().string());
    const auto loaded = load_quota_cache();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", value);
    EXPECT_FALSE(quota_cache_path().has_value());
    const auto loaded = load_quota_cache();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    const auto saved = save_quota_cache(sample_cache());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "io: could not resolve $HOME for quota cache");
  }
}

struct BadCache {
  const char* name;
  std::string text;
  const char* reason;
};

// Each error must start with "parse: parse quota cache <path>: " and contain the case's reason.
TEST(QuotaCacheFile, UnreadableContentsGiveParseErrorsNamingTheFile) {
  const std::string good = sample_text;
  const std::vector<BadCache> cases = {
      {"not json", "{", "parse error"},
      {"missing clock skew", good.substr(0, good.find(",\n  \"clock_skew_ms\"")) + "\n}",
       "missing field `clock_skew_ms`"},
      {"duplicate key",
       R"({"response":{"tier":"pro","tier":"free","skillCount":1,"gracePeriodDaysRemaining":0,"serverNow":"x"},"local_at_sync":"x","clock_skew_ms":0})",
       "duplicate field `tier`"},
      {"tier in capitals",
       R"({"response":{"tier":"Pro","skillCount":1,"gracePeriodDaysRemaining":0,"serverNow":"x"},"local_at_sync":"x","clock_skew_ms":0})",
       "unknown variant `Pro`"},
      {"fractional count",
       R"({"response":{"tier":"pro","skillCount":1.5,"gracePeriodDaysRemaining":0,"serverNow":"x"},"local_at_sync":"x","clock_skew_ms":0})",
       "expected i64 for `skillCount`"},
      {"array", "[]", "expected a quota cache object"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    const auto path = home.path() / ".orrery" / "cache" / "quota.json";
    test::put_file(path, c.text);
    const auto loaded = load_quota_cache();
    ASSERT_FALSE(loaded) << c.name;
    const std::string prefix = "parse: parse quota cache " + path.string() + ": ";
    EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << c.name << ": " << loaded.error();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << c.name << ": " << loaded.error();
  }
}

// Unknown keys are ignored at both levels, and absent optional members read as empty, not as
// errors.
TEST(QuotaCacheFile, AbsentOptionalMembersReadAsNull) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  test::put_file(
      home.path() / ".orrery" / "cache" / "quota.json",
      R"({"response":{"tier":"free","skillCount":1,"gracePeriodDaysRemaining":0,"serverNow":"x","extra":[1]},"local_at_sync":"y","clock_skew_ms":-4,"other":true})");
  const auto loaded = load_quota_cache();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_FALSE((*loaded)->response.skill_limit.has_value());
  EXPECT_FALSE((*loaded)->response.last_synced_at.has_value());
  EXPECT_EQ((*loaded)->clock_skew_ms, -4);
}

// Loading a folder fails as an io error. Saving moves the folder aside under a
// `quota.json.corrupt.` name, contents intact, and writes the file.
TEST(QuotaCacheFile, AFolderInThePlaceOfTheFileIsAReadErrorAndMovedAsideByTheWrite) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const auto path = home.path() / ".orrery" / "cache" / "quota.json";
  fs::create_directories(path / "inside");
  const auto loaded = load_quota_cache();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().rfind("io: read " + path.string() + ": ", 0), 0u) << loaded.error();
  ASSERT_TRUE(save_quota_cache(sample_cache()));
  EXPECT_EQ(orrery::test::read_file(path), sample_text);
  int folders_aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    folders_aside += entry.path().filename().string().starts_with("quota.json.corrupt.") &&
                     fs::is_directory(entry.path() / "inside");
  }
  EXPECT_EQ(folders_aside, 1);
}

TEST(QuotaCacheFile, ADamagedFileIsMovedAsideBeforeBeingReplacedAndOnlyTheNewestCopiesStay) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  orrery::test::LogCapture log;
  const auto dir = home.path() / ".orrery" / "cache";
  // Contents of the moved-aside copies, sorted so the comparison does not depend on folder order.
  const auto copies_aside = [&] {
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("quota.json.corrupt.")) {
        aside.push_back(orrery::test::read_file(entry.path()));
      }
    }
    std::sort(aside.begin(), aside.end());
    return aside;
  };
  test::put_file(dir / "quota.json", "{damaged");
  ASSERT_TRUE(save_quota_cache(sample_cache()));
  EXPECT_EQ(orrery::test::read_file(dir / "quota.json"), sample_text);
  EXPECT_EQ(copies_aside(), std::vector<std::string>{"{damaged"});
  EXPECT_TRUE(log.contains("not a quota cache"));

  // A sound file is simply overwritten.
  ASSERT_TRUE(save_quota_cache(sample_cache()));
  // Two entries: `quota.json` and the one copy from the first damaged save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // A file damaged again and again leaves only the newest copies, not one more each time.
  for (int i = 1; i <= 7; ++i) {
    test::put_file(dir / "quota.json", "{damaged " + std::to_string(i));
    ASSERT_TRUE(save_quota_cache(sample_cache()));
  }
  EXPECT_EQ(copies_aside(), (std::vector<std::string>{"{damaged 3", "{damaged 4", "{damaged 5",
                                                      "{damaged 6", "{damaged 7"}));
}

// The tier stays a plain string here, and unknown members are ignored.
TEST(QuotaWire, DecodesTheEndpointBody) {
  const auto wire = decode_wire_response(
      R"({"tier":"team","skillCount":3,"gracePeriodDaysRemaining":7,"serverNow":"s","unknown":{"a":1}})");
  ASSERT_TRUE(wire) << wire.error();
  // The tier is checked by the sync, not here.
  EXPECT_EQ(wire->tier, "team");
  EXPECT_EQ(wire->skill_count, 3);
  EXPECT_FALSE(wire->skill_limit.has_value());
  EXPECT_FALSE(wire->last_synced_at.has_value());

  for (
      const auto& [body, reason] : std::vector<std::pair<std::string, std::string>>{
          {R"({"tier":"pro","skillCount":1,"gracePeriodDaysRemaining":7})",
           "missing field `serverNow`"},
          {R"({"tier":"pro","skillCount":"1","gracePeriodDaysRemaining":7,"serverNow":"s"})",
           "invalid type: string \"1\", expected i64 for `skillCount`"},
          {R"({"tier":"pro","skillCount":1,"skillCount":2,"gracePeriodDaysRemaining":7,"serverNow":"s"})",
           "duplicate field `skillCount`"},
          {R"({"tier":"pro","skillCount":9223372036854775808,"gracePeriodDaysRemaining":7,"serverNow":"s"})",
           "expected i64 for `skillCount`"},
          {R"({"tier":null,"skillCount":1,"gracePeriodDaysRemaining":7,"serverNow":"s"})",
           "invalid type: null, expected a string for `tier`"},
          {R"({"tier":"pro","skillCount":-3,"gracePeriodDaysRemaining":7,"serverNow":"s"})",
           "`skillCount` out of range: -3"},
      }) {
    const auto decoded = decode_wire_response(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_NE(decoded.error().find(reason), std::string::npos) << decoded.error();
  }
}

// Each error kind formats as shown; `http` puts the status before its text.
TEST(QuotaError, DisplayTexts) {
  EXPECT_EQ(QuotaError::not_signed_in().display(), "not signed in");
  EXPECT_EQ(QuotaError::unauthorized().display(), "unauthorized (401)");
  EXPECT_EQ(QuotaError::http(503, "busy").display(), "http 503: busy");
  EXPECT_EQ(QuotaError::network("keychain: x").display(), "network: keychain: x");
  EXPECT_EQ(QuotaError::parse("bad").display(), "parse: bad");
}

}  // namespace
}  // namespace orrery::quota
