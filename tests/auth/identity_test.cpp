#include "auth/identity.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "auth/github_client.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using test_support::FakeServer;
using test_support::run_task;

TEST(IdentityCache, RoundTripWritesTheFourMembersInOrder) {
  orrery::test::TempDir home;
  orrery::test::ScopedEnv env("HOME", home.path().string());
  const UserIdentity identity{"octo", "https://a/x.png", std::nullopt, "2025-03-02T09:05:03Z"};
  ASSERT_TRUE(save_identity_cache(identity));
  const auto path = home.path() / ".orrery" / "cache" / "identity.json";
  EXPECT_EQ(identity_cache_path(), path);
  EXPECT_EQ(orrery::test::read_file(path),
            "{\n  \"login\": \"octo\",\n  \"avatar_url\": \"https://a/x.png\",\n  \"email\": "
            "null,\n  \"cached_at\": \"2025-03-02T09:05:03Z\"\n}");
  auto loaded = load_identity_cache();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->login, "octo");
  EXPECT_EQ((*loaded)->avatar_url, "https://a/x.png");
  EXPECT_FALSE((*loaded)->email.has_value());
  EXPECT_EQ((*loaded)->cached_at, "2025-03-02T09:05:03Z");
  ASSERT_TRUE(clear_identity_cache());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(clear_identity_cache());
  auto gone = load_identity_cache();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(IdentityCache, WithoutHomeNothingIsReadOrWritten) {
  orrery::test::ScopedEnv env("HOME", std::nullopt);
  EXPECT_FALSE(identity_cache_path().has_value());
  auto loaded = load_identity_cache();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(clear_identity_cache());
  auto saved = save_identity_cache(UserIdentity{"a", "b", {}, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "identity cache error: could not resolve $HOME for identity cache");
}

struct CacheCase {
  const char* text;
  bool loads;
  const char* email;
  const char* cached_at;
};

TEST(IdentityCache, ReadingAcceptsAndRefusesFiles) {
  const CacheCase cases[] = {
      {R"({"avatar_url":"b","login":"a"})", true, nullptr, nullptr},
      {R"({"login":"a","avatar_url":"b","email":"e@x","cached_at":null,"extra":[1]})", true, "e@x",
       nullptr},
      {"", false, nullptr, nullptr},
      {R"({"login":"a"})", false, nullptr, nullptr},
      {R"({"login":"a","avatar_url":"b","login":"c"})", false, nullptr, nullptr},
      {R"({"login":"a","avatar_url":"b"} x)", false, nullptr, nullptr},
      {R"({"login":"a","avatar_url":"b","email":3})", false, nullptr, nullptr},
  };
  orrery::test::TempDir home;
  orrery::test::ScopedEnv env("HOME", home.path().string());
  const auto path = home.path() / ".orrery" / "cache" / "identity.json";
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    orrery::test::write_file(path, c.text);
    auto loaded = load_identity_cache();
    if (!c.loads) {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_TRUE(loaded.error().starts_with("identity cache error: parse identity cache " +
                                             path.string() + ": "))
          << loaded.error();
      continue;
    }
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->email, c.email ? std::optional<std::string>(c.email) : std::nullopt);
    EXPECT_EQ((*loaded)->cached_at,
              c.cached_at ? std::optional<std::string>(c.cached_at) : std::nullopt);
  }
  // A damaged file stays as it was.
  orrery::test::write_file(path, "{");
  EXPECT_FALSE(load_identity_cache());
  EXPECT_EQ(orrery::test::read_file(path), "{");
}

TEST(IdentityCache, BytesThatAreNotUtf8AreAReadError) {
  orrery::test::TempDir home;
  orrery::test::ScopedEnv env("HOME", home.path().string());
  const auto path = home.path() / ".orrery" / "cache" / "identity.json";
  fs::create_directories(path.parent_path());
  orrery::test::write_file(path, "{\"login\":\"\xff\",\"avatar_url\":\"b\"}");
  auto loaded = load_identity_cache();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("identity cache error: read " + path.string() + ": "))
      << loaded.error();
}

TEST(IdentityCache, TimesAreUtcWholeSeconds) {
  using namespace std::chrono;
  const auto when = sys_days{2025y / March / 2} + 9h + 5min + 3s + 700ms;
  EXPECT_EQ(rfc3339_seconds(when), "2025-03-02T09:05:03Z");
  EXPECT_EQ(rfc3339_seconds(sys_days{1969y / December / 31}), "1970-01-01T00:00:00Z");
}

class GithubUser : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fake.server().Get("/user",
                        [this](const httplib::Request& request, httplib::Response& response) {
                          m_seen = request;
                          response.status = m_status;
                          response.set_content(m_body, "application/json");
                        });
    m_fake.start();
  }
  Result<UserIdentity> fetch() {
    return run_task(fetch_github_user(SecretString("gho_secret"), m_fake.endpoints()));
  }

  test_support::FakeServer m_fake;
  httplib::Request m_seen;
  int m_status = 200;
  std::string m_body;
};

TEST_F(GithubUser, SendsTheTokenAndBuildsTheIdentity) {
  m_body = R"({"login":"octo","id":1,"avatar_url":"https://a/o.png","email":null})";
  const auto before = rfc3339_seconds(std::chrono::system_clock::now());
  auto user = fetch();
  const auto after = rfc3339_seconds(std::chrono::system_clock::now());
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->login, "octo");
  EXPECT_EQ(user->avatar_url, "https://a/o.png");
  EXPECT_FALSE(user->email.has_value());
  ASSERT_TRUE(user->cached_at.has_value());
  EXPECT_GE(*user->cached_at, before);
  EXPECT_LE(*user->cached_at, after);
  EXPECT_EQ(m_seen.get_header_value("Authorization"), "Bearer gho_secret");
  EXPECT_EQ(m_seen.get_header_value("Accept"), "application/vnd.github+json");
  EXPECT_EQ(m_seen.get_header_value("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(m_seen.get_header_value("User-Agent"), "orrery-desktop/1.0.68");
}

TEST_F(GithubUser, ErrorsHaveTheirDisplayForms) {
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {401, R"({"login":"a","avatar_url":"b"})", "unauthorized (401)"},
      {403, "rate limited", "http 403: rate limited"},
      {500, "boom", "http 500: boom"},
      {200, R"({"login":"a"})", "parse: decode /user: "},
      {200, "not json", "parse: decode /user: "},
  };
  for (const auto& c : cases) {
    m_status = c.status;
    m_body = c.body;
    auto user = fetch();
    ASSERT_FALSE(user) << c.status;
    EXPECT_TRUE(user.error().starts_with(c.expected_prefix)) << user.error();
  }
  m_status = 200;
  m_body = R"({"login":"a","avatar_url":"b"})";
  auto missing_email = fetch();
  ASSERT_TRUE(missing_email);
  EXPECT_FALSE(missing_email->email.has_value());
}

TEST(GithubUserNetwork, AnUnreachableServiceIsANetworkError) {
  auto user = test_support::run_task(
      fetch_github_user(SecretString("t"), test_support::unreachable_endpoints()));
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().starts_with("network: send: ")) << user.error();
}

}  // namespace
}  // namespace orrery::auth
