#include "auth/account_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "auth/account_fixture.hpp"
#include "auth/identity.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fake.server().Get("/user", [this](const httplib::Request&, httplib::Response& response) {
      ++m_requests;
      response.status = m_status;
      response.set_content(R"({"login":"octo","avatar_url":"https://a/o.png"})",
                           "application/json");
    });
    m_fake.start();
  }
  fs::path cache_dir() const { return m_home.path() / ".orrery" / "cache"; }
  void write_quota(const std::string& tier) {
    fs::create_directories(cache_dir());
    orrery::test::write_file(
        cache_dir() / "quota.json",
        R"({"response":{"tier":")" + tier +
            R"(","skillCount":1,"skillLimit":null,"lastSyncedAt":null,"gracePeriodDaysRemaining":0,"serverNow":"2025-01-01T00:00:00Z"},"local_at_sync":"2025-01-01T00:00:00.000Z","clock_skew_ms":0})");
  }

  orrery::test::TempDir m_home;
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  test_support::ScopedMemoryStore m_store;
  test_support::FakeServer m_fake;
  std::atomic<int> m_requests{0};
  int m_status = 200;
};

TEST_F(AccountCommands, RefreshWithoutTokenAnswersNullAndSendsNothing) {
  auto refreshed = run_task(refresh_user_identity(m_fake.endpoints()));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, nullptr);
  EXPECT_EQ(m_requests.load(), 0);
}

TEST_F(AccountCommands, RefreshCachesTheIdentity) {
  ASSERT_TRUE(run_task(store_github_token(SecretString("gho_x"))));
  auto refreshed = run_task(refresh_user_identity(m_fake.endpoints()));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["login"], "octo");
  auto user = get_signed_in_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->dump(), refreshed->dump());
}

TEST_F(AccountCommands, RefreshErrorsTouchNothing) {
  ASSERT_TRUE(run_task(store_github_token(SecretString("gho_x"))));
  m_status = 401;
  auto refused = run_task(refresh_user_identity(m_fake.endpoints()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "github /user: unauthorized (401)");
  EXPECT_EQ(m_store.store->held(), "gho_x");
  EXPECT_FALSE(fs::exists(cache_dir() / "identity.json"));

  m_store.store->fail_load = "no bus";
  auto broken = run_task(refresh_user_identity(m_fake.endpoints()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "keychain: keyring backend error: no bus");
}

TEST_F(AccountCommands, RefreshWithoutHomeAnswersAndLogs) {
  test_support::CapturedLog log;
  ASSERT_TRUE(run_task(store_github_token(SecretString("gho_x"))));
  orrery::test::ScopedEnv no_home("HOME", std::nullopt);
  auto refreshed = run_task(refresh_user_identity(m_fake.endpoints()));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["login"], "octo");
  EXPECT_NE(log.text().find("save_identity_cache after refresh: identity cache error: could not "
                            "resolve $HOME for identity cache"),
            std::string::npos);
  EXPECT_EQ(account_get_user_summary().dump(),
            R"({"signedIn":false,"login":null,"avatarUrl":null,"tier":"free"})");
}

TEST_F(AccountCommands, SignedInUserReadsTheCache) {
  auto none = get_signed_in_user();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  fs::create_directories(cache_dir());
  orrery::test::write_file(cache_dir() / "identity.json", "{broken");
  auto damaged = get_signed_in_user();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("identity cache error: parse identity cache "));
  orrery::test::ScopedEnv no_home("HOME", std::nullopt);
  auto without_home = get_signed_in_user();
  ASSERT_TRUE(without_home);
  EXPECT_EQ(*without_home, nullptr);
}

TEST_F(AccountCommands, SummaryCombinesIdentityAndQuotaTier) {
  const std::string signed_out =
      R"({"signedIn":false,"login":null,"avatarUrl":null,"tier":"free"})";
  write_quota("enterprise");
  EXPECT_EQ(account_get_user_summary().dump(), signed_out);
  ASSERT_TRUE(save_identity_cache(UserIdentity{"octo", "https://a/o.png", {}, {}}));
  EXPECT_EQ(
      account_get_user_summary().dump(),
      R"({"signedIn":true,"login":"octo","avatarUrl":"https://a/o.png","tier":"enterprise"})");
  write_quota("pro");
  EXPECT_EQ(account_get_user_summary()["tier"], "pro");
  orrery::test::write_file(cache_dir() / "quota.json", "{");
  EXPECT_EQ(account_get_user_summary()["tier"], "free");
  fs::remove(cache_dir() / "quota.json");
  EXPECT_EQ(account_get_user_summary()["tier"], "free");
  orrery::test::write_file(cache_dir() / "identity.json", "[]");
  EXPECT_EQ(account_get_user_summary().dump(), signed_out);
}

TEST(PlatformUrl, TrimsBlanksAndTrailingSlashes) {
  const std::string built_in = build::platform_base_url;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, built_in},
      {"", built_in},
      {"/", built_in},
      {"  ///  ", built_in},
      {" a/ ", "a"},
      {"  https://p.example.com/// \t", "https://p.example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {std::string("https://x\xff"), built_in},
      // Unicode white space (no-break, ideographic, em, line separator) is white space too.
      {"\u00a0https://p.example.com/\u3000", "https://p.example.com"},
      {"\u2003\u2028", built_in},
      // A character that only looks blank is kept.
      {"\u200bhttps://p.example.com", "\u200bhttps://p.example.com"},
  };
  for (const auto& [value, expected] : cases) {
    orrery::test::ScopedEnv env("ORRERY_PLATFORM_URL", value);
    EXPECT_EQ(account_get_platform_url(), expected) << value.value_or("<unset>");
  }
  EXPECT_EQ(built_in.back() == '/', false);
}

}  // namespace
}  // namespace orrery::auth
