/*
 * Tests the quota status pieces that work without any network. They cover the seven-day freshness
 * of a cached answer counted in server time, the key for a skill taken from its front matter or
 * its folder name, and the walk that counts distinct skill keys under the home and project roots.
 * They also cover how the status is built from the cache, the count and the freshness, and the
 * decision whether a new skill may be created. Each walk test builds real folders in temporary
 * directories and points HOME at one of them.
 */
#include "quota/status.hpp"

#include <gtest/gtest.h>

#include "quota/cache_file.hpp"
#include "quota/fake_platform.hpp"
#include "quota/skill_count.hpp"
#include "quota/timestamp.hpp"
#include "support/test_support.hpp"

namespace orrery::quota {
namespace {

namespace fs = std::filesystem;
using orrery::test::ScopedEnv;
using orrery::test::TempDir;
using test::put_file;

constexpr std::int64_t minute_ms = 60'000;

// Only the server time and the skew are set. Everything else in the cache keeps its default, which
// is all that freshness reads in these tests.
QuotaCache cache_at(std::int64_t server_ms, std::int64_t skew_ms = 0) {
  QuotaCache cache;
  cache.response.server_now = format_rfc3339_ms(server_ms);
  cache.clock_skew_ms = skew_ms;
  return cache;
}

TEST(QuotaFreshness, SevenDaysOfServerTime) {
  const std::int64_t now = 1'709'294'400'000;
  struct Case {
    const char* name;
    std::optional<QuotaCache> cache;
    bool fresh;
    std::int64_t days;
  };
  // Days remaining are counted in whole days. A cache one minute old has 7 days less a minute
  // left, which gives 6. At 6.5 days old it gives 0 while still fresh, and at 8 days old it gives
  // -1.
  const std::vector<Case> cases = {
      {"no cache", std::nullopt, false, 0},
      {"one minute old", cache_at(now - minute_ms), true, 6},
      {"6.5 days old", cache_at(now - 13 * day_ms / 2), true, 0},
      {"7.5 days old", cache_at(now - 15 * day_ms / 2), false, 0},
      {"8 days old", cache_at(now - 8 * day_ms), false, -1},
      // The local clock was two hours ahead at the sync: the window still ends 7 days after
      // the server's time.
      {"skewed, just inside", cache_at(now - 7 * day_ms + minute_ms - 7'200'000, 7'200'000), true,
       0},
      {"skewed, just outside", cache_at(now - 7 * day_ms - minute_ms - 7'200'000, 7'200'000), false,
       0},
      // Adjusting by the most negative skew saturates instead of wrapping.
      {"skew at the limit", cache_at(now, std::numeric_limits<std::int64_t>::min()), false,
       (now + 7 * day_ms - std::numeric_limits<std::int64_t>::max()) / day_ms},
  };
  // The skew is taken off the local time before it is compared with server time + 7 days. With a 2
  // h skew, a cache from now - 7 days + 1 min - 2 h is still 1 min inside the window. With the
  // most negative skew, now minus skew saturates at the int64 maximum. The expected days are then
  // that large negative gap divided by day_ms, which C++ division truncates toward zero.
  for (const auto& c : cases) {
    const auto result = freshness(c.cache, now);
    EXPECT_EQ(result.is_fresh, c.fresh) << c.name;
    EXPECT_EQ(result.days_remaining, c.days) << c.name;
  }
  // A server time that cannot be parsed counts as stale with 0 days left.
  auto unreadable = cache_at(now);
  unreadable.response.server_now = "yesterday";
  EXPECT_FALSE(freshness(unreadable, now).is_fresh);
  EXPECT_EQ(freshness(unreadable, now).days_remaining, 0);
}

TEST(SkillKey, FromFrontMatterOrFolderName) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  };
  // The key is name@version, with "?" standing in for a missing version. Quotes and surrounding
  // spaces are removed, including non-breaking and ideographic spaces, and the last name in the
  // front matter wins. Text with no front matter uses the folder name, while front matter without
  // a name gives no key.
  const std::vector<Case> cases = {
      {"---\nname: demo\nversion: 1.2\n---\nbody", "demo@1.2"},
      {"---\r\nname: \"demo\"\r\n---\r\n", "demo@?"},
      {"  ---  \n  name:   'quoted'  \nversion:\"2\"\n", "quoted@2"},
      {"---\nname: first\nname: second\n---\nname: after\n", "second@?"},
      {"---\ndescription: no name\n---\n", std::nullopt},
      {"# Plain markdown\nname: ignored\n", "folder@?"},
      {"", "folder@?"},
      {"---\nname:\u00a0spaced\u3000\n---", "spaced@?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skill_key(c.text, "folder"), c.key) << c.text;
  }
  // A folder name that is not valid UTF-8 gives no key.
  EXPECT_EQ(skill_key("no front matter", "\xff"), std::nullopt);
}

void skill(const fs::path& folder, const std::string& text) {
  put_file(folder / "SKILL.md", text);
}

TEST(SkillCount, WalksRootsAndCountsDistinctKeys) {
  TempDir home;
  TempDir project;
  ScopedEnv env("HOME", home.path().string());
  skill(home.path() / ".claude/skills/a", "---\nname: a\nversion: 1\n---");
  skill(home.path() / ".claude/agents/skills/b", "---\nname: b\n---");
  // The same name and version under another root counts once; another version counts again.
  skill(project.path() / ".claude/skills/a-copy", "---\nname: a\nversion: 1\n---");
  skill(project.path() / "tools/a2", "---\nname: a\nversion: 2\n---");
  // No front matter and a front matter naming the folder without a version give one key.
  skill(project.path() / "plain", "just text");
  skill(project.path() / "nested/plain", "---\nname: plain\n---");
  // Not counted: no name, and the root's own SKILL.md.
  skill(project.path() / "nameless", "---\nversion: 3\n---");
  skill(project.path(), "---\nname: root-itself\n---");
  // A skill inside a skill folder is found too.
  skill(project.path() / "tools/a2/inner", "---\nname: inner\n---");

  // This walk uses the home roots as well as the project. Two folders with the same name and
  // version give one key, and a folder with no front matter and one whose front matter names it
  // without a version both give plain@?.
  std::set<std::string> keys;
  for (const auto& root : skill_roots({project.path()})) {
    if (fs::is_directory(root)) {
      count_skill_dir(root, 0, keys);
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"a@1", "b@?", "a@2", "plain@?", "inner@?"}));
  // With no project roots, only the two skills under the home roots are counted.
  EXPECT_EQ(count_local_skills({project.path()}), 5);
  EXPECT_EQ(count_local_skills({}), 2);
}

TEST(SkillCount, SkillFoldersUpToFiveLevelsBelowARoot) {
  TempDir root;
  // Five folder levels below the root are searched, counting from depth 0, and the sixth is not.
  skill(root.path() / "1/2/3/4/five", "---\nname: five\n---");
  skill(root.path() / "1/2/3/4/5/six", "---\nname: six\n---");
  std::set<std::string> keys;
  count_skill_dir(root.path(), 0, keys);
  EXPECT_EQ(keys, (std::set<std::string>{"five@?"}));
}

TEST(SkillCount, LinksAreFollowedAndUnreadableEntriesSkipped) {
  TempDir root;
  TempDir elsewhere;
  skill(elsewhere.path() / "linked", "---\nname: linked\n---");
  // A symlinked folder is followed. A SKILL.md that is itself a folder, a name that is not valid
  // UTF-8 and a plain file all give no key, and a missing root adds nothing without failing.
  fs::create_directory_symlink(elsewhere.path() / "linked", root.path() / "via-link");
  fs::create_directories(root.path() / "md-is-folder/SKILL.md");
  skill(root.path() / "bad-utf8", "---\nname: \xff\n---");
  put_file(root.path() / "a-file", "not a folder");
  std::set<std::string> keys;
  count_skill_dir(root.path(), 0, keys);
  EXPECT_EQ(keys, (std::set<std::string>{"linked@?"}));
  count_skill_dir(root.path() / "missing", 0, keys);
  EXPECT_EQ(keys.size(), 1u);
}

TEST(QuotaStatusBuild, WithoutHomeOrCacheEverythingIsEmpty) {
  ScopedEnv env("HOME", std::nullopt);
  // The JSON keeps this member order, which is what the exact text comparison checks.
  EXPECT_EQ(to_json(build_quota_status({})).dump(),
            R"({"cache":null,"localSkillCount":0,"isFresh":false,"daysRemaining":0})");
}

TEST(QuotaStatusBuild, JoinsTheCacheTheCountAndTheFreshness) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  skill(home.path() / ".claude/skills/x", "---\nname: x\n---");
  const auto now = parse_rfc3339_ms(now_rfc3339_ms()).value();
  auto cache = cache_at(now - minute_ms);
  cache.local_at_sync = "l";
  ASSERT_TRUE(save_quota_cache(cache));
  const auto status = to_json(build_quota_status({}));
  EXPECT_EQ(status["cache"], to_json(cache));
  EXPECT_EQ(status["localSkillCount"], 1);
  EXPECT_EQ(status["isFresh"], true);
  // A cache from one minute ago leaves 6 whole days, as in the freshness cases.
  EXPECT_EQ(status["daysRemaining"], 6);

  // A damaged cache reads as none.
  orrery::test::write_file(*quota_cache_path(), "[");
  EXPECT_EQ(to_json(build_quota_status({}))["cache"], nullptr);
}

TEST(QuotaCanCreateSkill, OnlyAFreeTierAtItsLimitIsBlocked) {
  struct Case {
    const char* name;
    std::optional<QuotaCache> cache;
    bool blocked;
    const char* reason;
  };
  const auto make = [](Tier tier, std::int64_t count, std::optional<std::int64_t> limit) {
    QuotaCache cache;
    cache.response.tier = tier;
    cache.response.skill_count = count;
    cache.response.skill_limit = limit;
    return std::optional<QuotaCache>(cache);
  };
  // A block needs a free tier with a set limit and a count at or above that limit. A missing cache
  // is not blocked, but its reason says so.
  const std::vector<Case> cases = {
      {"no cache", std::nullopt, false, "no-cache-and-signed-out"},
      {"free at limit", make(Tier::Free, 5, 5), true, "limit-reached"},
      {"free over limit", make(Tier::Free, 6, 5), true, "limit-reached"},
      {"free under limit", make(Tier::Free, 4, 5), false, "ok"},
      {"free without limit", make(Tier::Free, 50, std::nullopt), false, "ok"},
      {"pro at limit", make(Tier::Pro, 5, 5), false, "ok"},
      {"enterprise over limit", make(Tier::Enterprise, 9, 5), false, "ok"},
  };
  for (const auto& c : cases) {
    QuotaStatus status;
    status.cache = c.cache;
    // The local count of 100 does not change any result, so the decision rests on the cached count
    // alone.
    status.local_skill_count = 100;
    const auto result = can_create_skill(status);
    EXPECT_EQ(result["blocked"], c.blocked) << c.name;
    EXPECT_EQ(result["reason"], c.reason) << c.name;
    EXPECT_EQ(result["snapshot"], to_json(status)) << c.name;
    // "blocked" must be the first member of the answer.
    EXPECT_EQ(result.begin().key(), "blocked");
  }
}

}  // namespace
}  // namespace orrery::quota
