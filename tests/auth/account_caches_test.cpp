/*
 * Checks the account code's handling of the cache files under a temporary HOME: the account
 * summary and quota_get must judge every quota cache file alike, an identity cache that is a
 * folder or damaged becomes a read error or is moved aside, sign-out removes corrupt copies along
 * with the caches, and an empty HOME makes every home file unavailable instead of resolving
 * against the working folder.
 */
#include "auth/account_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "auth/account_fixture.hpp"
#include "auth/grant_revoke.hpp"
#include "auth/identity.hpp"
#include "preferences/settings.hpp"
#include "quota/cache_file.hpp"
#include "quota/commands.hpp"
#include "quota/skill_count.hpp"
#include "window_state.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;

// Builds a quota cache file: the given members inside response, then a fixed sync time and a skew
// of 0, then tail inside the outer object.
std::string quota_text(const std::string& response_members, const std::string& tail = "") {
  return R"({"response":{)" + response_members +
         R"(},"local_at_sync":"2025-01-01T00:00:00.000Z","clock_skew_ms":0)" + tail + "}";
}

// With a tier member in front, these members form a response both readers accept.
constexpr const char* whole_response =
    R"("skillCount":1,"skillLimit":null,"lastSyncedAt":null,"gracePeriodDaysRemaining":0,"serverNow":"2025-01-01T00:00:00Z")";

std::string tier_member(const std::string& tier) {
  return R"("tier":")" + tier + R"(",)" + whole_response;
}

class AccountCaches : public ::testing::Test {
 protected:
  fs::path cache_dir() const { return m_home.path() / ".orrery" / "cache"; }
  // A cached identity makes the summary report signed in, so only the tier varies between cases.
  void sign_in_cached() {
    fs::create_directories(cache_dir());
    orrery::test::write_file(cache_dir() / "identity.json",
                             R"({"login":"octocat","avatar_url":"https://a/o.png"})");
  }

  orrery::test::TempDir m_home;
  // Declared after m_home, so the temporary folder exists before HOME is pointed at it.
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  test_support::ScopedMemoryStore m_store;
};

// The summary's tier and quota_get's cache come from one reader, so they never disagree: a file
// quota_get refuses reads as "free" in the summary too.
TEST_F(AccountCaches, SummaryAndQuotaGetAgreeOnEveryCacheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::string tier;                 // the summary's tier; "free" also when quota_get has none
    bool quota_has_cache;
  };
  // Every damaged variant must read as free with no cache: a missing serverNow or skew, a repeated
  // tier, a capitalised tier, a count given as text, text after the object, an empty file and bare
  // text.
  const Case cases[] = {
      {"no file", std::nullopt, "free", false},
      {"free", quota_text(tier_member("free")), "free", true},
      {"pro", quota_text(tier_member("pro")), "pro", true},
      {"enterprise", quota_text(tier_member("enterprise")), "enterprise", true},
      {"pro without the server time",
       quota_text(R"("tier":"pro","skillCount":1,"gracePeriodDaysRemaining":0)"), "free", false},
      {"pro with a repeated member", quota_text(tier_member("pro") + R"(,"tier":"pro")"), "free",
       false},
      {"pro with a tier in capitals", quota_text(tier_member("Pro")), "free", false},
      {"pro with a count that is text",
       quota_text(
           R"("tier":"pro","skillCount":"1","gracePeriodDaysRemaining":0,"serverNow":"2025-01-01T00:00:00Z")"),
       "free", false},
      {"pro without the skew",
       R"({"response":{)" + tier_member("pro") + R"(},"local_at_sync":"2025-01-01T00:00:00.000Z"})",
       "free", false},
      {"trailing text", quota_text(tier_member("pro")) + " x", "free", false},
      {"empty file", "", "free", false},
      {"not JSON", "pro", "free", false},
  };
  sign_in_cached();
  for (const auto& c : cases) {
    // The file is removed first, so a case with no text really has no file and no case sees the
    // one before it.
    fs::remove(cache_dir() / "quota.json");
    if (c.text) {
      orrery::test::write_file(cache_dir() / "quota.json", *c.text);
    }
    const auto summary = account_get_user_summary();
    EXPECT_EQ(summary["signedIn"], true) << c.what;
    EXPECT_EQ(summary["tier"], c.tier) << c.what;
    auto status = run_task(quota::quota_get({}));
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(!(*status)["cache"].is_null(), c.quota_has_cache) << c.what;
    // With no cache, quota_get's tier counts as free, the same default the summary uses.
    const std::string quota_tier = (*status)["cache"].is_null()
                                       ? "free"
                                       : (*status)["cache"]["response"]["tier"].get<std::string>();
    EXPECT_EQ(summary["tier"], quota_tier) << c.what;
  }
  // A folder where the file should be is unreadable to both.
  fs::remove(cache_dir() / "quota.json");
  // A folder with the file's name makes the read fail for a reason other than a missing file or
  // bad content.
  fs::create_directories(cache_dir() / "quota.json");
  EXPECT_EQ(account_get_user_summary()["tier"], "free");
  auto status = run_task(quota::quota_get({}));
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["cache"].is_null());
}

TEST_F(AccountCaches, AnUnreadableIdentityCacheIsAReadError) {
  const auto path = cache_dir() / "identity.json";
  // A folder stands where identity.json should be.
  fs::create_directories(path);
  auto user = get_signed_in_user();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(),
            "identity cache error: read " + path.string() + ": a folder, not a regular file");
  // The summary does not fail on that error; it reports signed out.
  EXPECT_EQ(account_get_user_summary()["signedIn"], false);
}

TEST_F(AccountCaches, ADamagedIdentityCacheIsMovedAsideBeforeBeingReplaced) {
  fs::create_directories(cache_dir());
  // Truncated JSON that cannot be parsed.
  orrery::test::write_file(cache_dir() / "identity.json", R"({"login":)");
  ASSERT_TRUE(save_identity_cache({"octocat", "https://a/o.png", std::nullopt, std::nullopt}));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(cache_dir())) {
    if (entry.path().filename().string().starts_with("identity.json.corrupt")) {
      aside.push_back(orrery::test::read_file(entry.path()));
    }
  }
  // Exactly one copy, holding the damaged bytes unchanged.
  EXPECT_EQ(aside, std::vector<std::string>{R"({"login":)"});
  auto loaded = load_identity_cache();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->login, "octocat");
  // A good cache is simply overwritten.
  ASSERT_TRUE(save_identity_cache({"hubot", "https://a/h.png", std::nullopt, std::nullopt}));
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(cache_dir())) {
    copies += entry.path().filename().string().starts_with("identity.json.corrupt") ? 1 : 0;
  }
  // The second save, over a good cache, adds no further corrupt copy.
  EXPECT_EQ(copies, 1u);
}

TEST_F(AccountCaches, SignOutRemovesMovedAsideCachesToo) {
  sign_in_cached();
  // Corrupt copies of both cache files must go; a .bak copy and a corrupt copy of another file
  // must stay.
  const std::vector<std::string> gone = {"identity.json", "quota.json",
                                         "quota.json.corrupt-1733000000000",
                                         "identity.json.corrupt-1733000000001"};
  const std::vector<std::string> kept = {"quota.json.bak", "other.json.corrupt-1"};
  for (const auto& name : gone) {
    orrery::test::write_file(cache_dir() / name, "{}");
  }
  for (const auto& name : kept) {
    orrery::test::write_file(cache_dir() / name, "{}");
  }
  // Sign-out must succeed even with unreachable_endpoints.
  auto signed_out = run_task(sign_out(test_support::unreachable_endpoints()));
  ASSERT_TRUE(signed_out) << signed_out.error();
  for (const auto& name : gone) {
    EXPECT_FALSE(fs::exists(cache_dir() / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(cache_dir() / name)) << name;
  }
}

// Restores the working folder the test changed.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : m_before(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedWorkingFolder() { fs::current_path(m_before); }
  // Not copyable, so the working folder is restored exactly once.
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path m_before;
};

// An empty HOME counts as unset everywhere: nothing is read from, written to or removed from the
// folder the program was started in.
TEST(EmptyHome, CountsAsUnsetForEveryHomeFile) {
  orrery::test::TempDir started_in;
  const auto cache = started_in.path() / ".orrery" / "cache";
  // Plants a signed-in identity, a pro quota cache and a skill under the folder the program starts
  // in, which is where an empty HOME joined with .orrery would resolve as a relative path.
  fs::create_directories(cache);
  orrery::test::write_file(cache / "identity.json",
                           R"({"login":"stranger","avatar_url":"https://a/s.png"})");
  orrery::test::write_file(cache / "quota.json", quota_text(tier_member("pro")));
  fs::create_directories(started_in.path() / ".claude" / "skills" / "s");
  orrery::test::write_file(started_in.path() / ".claude" / "skills" / "s" / "SKILL.md",
                           "---\nname: s\n---\n");
  // The working folder is set to those files, so any relative home path would find them.
  ScopedWorkingFolder in(started_in.path());
  orrery::test::ScopedEnv home("HOME", "");
  // USERPROFILE is unset too, leaving no home variable with a value.
  orrery::test::ScopedEnv profile("USERPROFILE", std::nullopt);
  test_support::ScopedMemoryStore store;

  EXPECT_EQ(identity_cache_path(), std::nullopt);
  EXPECT_EQ(quota::quota_cache_path(), std::nullopt);
  EXPECT_EQ(window_state_path(), std::nullopt);
  EXPECT_EQ(preferences::home_dir(), std::nullopt);
  // The settings path is still absolute, never relative to the working folder.
  EXPECT_TRUE(preferences::settings_path().is_absolute());
  // The planted SKILL.md is not counted.
  EXPECT_EQ(quota::count_local_skills({}), 0);

  EXPECT_EQ(get_signed_in_user()->dump(), "null");
  EXPECT_EQ(account_get_user_summary().dump(),
            R"({"signedIn":false,"login":null,"avatarUrl":null,"tier":"free"})");
  // Sign-out succeeds but removes nothing from the working folder.
  auto signed_out = run_task(sign_out(test_support::unreachable_endpoints()));
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_TRUE(fs::exists(cache / "identity.json"));
  EXPECT_TRUE(fs::exists(cache / "quota.json"));
  // Saving fails with an error naming HOME and leaves the planted identity file unchanged.
  auto saved = save_identity_cache({"octocat", "https://a/o.png", std::nullopt, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "identity cache error: could not resolve $HOME for identity cache");
  EXPECT_EQ(orrery::test::read_file(cache / "identity.json"),
            R"({"login":"stranger","avatar_url":"https://a/s.png"})");
}

}  // namespace
}  // namespace orrery::auth
