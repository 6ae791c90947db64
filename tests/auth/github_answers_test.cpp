#include "auth/device_flow.hpp"

#include <gtest/gtest.h>

#include "auth/account_commands.hpp"
#include "auth/fake_github.hpp"
#include "auth/github_client.hpp"
#include "auth/identity.hpp"

namespace orrery::auth {
namespace {

using test_support::Answer;
using test_support::documented_error;
using test_support::documented_token;
using test_support::documented_user;
using test_support::run_task;

constexpr const char* github_token = "gho_16C7e42F292c6912E7710c838347Ae178B4a";

class GithubAnswers : public ::testing::Test {
 protected:
  Result<nlohmann::ordered_json> start() {
    return run_task(start_github_device_flow(
        m_pending, m_github.endpoints(), [](const std::string&) -> Result<void> { return {}; }));
  }
  Result<nlohmann::ordered_json> poll() {
    return run_task(poll_github_device_flow(m_pending, m_github.endpoints()));
  }
  std::optional<std::uint64_t> interval() {
    return m_pending.flow.with([](std::optional<DeviceFlow>& flow) {
      return flow ? std::optional<std::uint64_t>(flow->interval) : std::nullopt;
    });
  }

  orrery::test::ScopedEnv m_client{"GITHUB_OAUTH_CLIENT_ID", "Iv1.testclient"};
  orrery::test::TempDir m_home;
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  test_support::ScopedMemoryStore m_store;
  test_support::FakeGithub m_github;
  PendingDeviceFlow m_pending;
};

TEST_F(GithubAnswers, TheDocumentedDeviceCodeAnswerStartsTheFlow) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(
      started->dump(),
      R"({"userCode":"WDJB-MJHT","verificationUri":"https://github.com/login/device","interval":5,"expiresIn":900})");
  EXPECT_EQ(interval(), 5u);
}

TEST_F(GithubAnswers, RefusedDeviceCodeRequestsLeaveNoFlow) {
  struct Case {
    Answer answer;
    std::string expected;
  };
  const Case cases[] = {
      // GitHub answers an unknown client with 200 and an error object, which is no device code.
      {{200, documented_error("unauthorized_client", "The client is not authorized.")},
       "parse: device code: missing field `device_code`"},
      {{404, R"({"error":"Not Found"})"}, R"(http 404: {"error":"Not Found"})"},
      {{503, "<html>busy</html>", "text/html"}, "http 503: <html>busy</html>"},
  };
  for (const auto& c : cases) {
    m_github.device_answers({c.answer});
    auto started = start();
    ASSERT_FALSE(started) << c.expected;
    EXPECT_EQ(started.error(), c.expected);
    EXPECT_FALSE(interval().has_value()) << c.expected;
  }
}

// Every answer of the token endpoint, one after another on one flow, with the reply and the state
// it must leave: the flow's interval (none once the flow is gone), the stored token and whether an
// identity is cached.
TEST_F(GithubAnswers, EachTokenAnswerGivesItsReplyAndState) {
  struct Case {
    const char* what;
    Answer token;
    Answer user;
    std::string reply;
    std::optional<std::uint64_t> interval_after;
    bool token_stored;
    bool identity_cached;
  };
  const Answer good_user{200, documented_user};
  const Case cases[] = {
      {"pending",
       {200,
        documented_error("authorization_pending", "The authorization request is still pending.")},
       good_user,
       "pending",
       5,
       false,
       false},
      {"slow down, interval raised by 5 s",
       {200,
        documented_error("slow_down", "Too many requests have been made in the same timeframe.",
                         R"(,"interval":10)")},
       good_user,
       "slow_down:10",
       10,
       false,
       false},
      {"slow down again",
       {200,
        documented_error("slow_down", "Too many requests have been made in the same timeframe.",
                         R"(,"interval":15)")},
       good_user,
       "slow_down:15",
       15,
       false,
       false},
      {"a 5xx poll",
       {502, "<html><body>Bad gateway</body></html>", "text/html"},
       good_user,
       "http 502: <html><body>Bad gateway</body></html>",
       15,
       false,
       false},
      {"an error code outside the list",
       {200, documented_error("incorrect_device_code", "The device_code provided is not valid.")},
       good_user,
       "parse: unknown error: incorrect_device_code",
       15,
       false,
       false},
      {"a token, then /user refuses it",
       {200, documented_token},
       {401, R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"},
       "identity: unauthorized (401)",
       15,
       false,
       false},
      {"a token, then /user fails",
       {200, documented_token},
       {500, R"({"message":"Server Error"})"},
       R"(identity: http 500: {"message":"Server Error"})",
       15,
       false,
       false},
      {"a token, then the documented /user",
       {200, documented_token},
       good_user,
       "",
       std::nullopt,
       true,
       true},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    m_github.token_answers({c.token});
    m_github.user_answers({c.user});
    auto polled = poll();
    if (c.reply.empty()) {
      ASSERT_TRUE(polled) << c.what << ": " << polled.error();
      EXPECT_EQ(polled->dump(),
                nlohmann::ordered_json(
                    {{"login", "octocat"},
                     {"avatar_url", "https://github.com/images/error/octocat_happy.gif"},
                     {"email", "octocat@github.com"},
                     {"cached_at", (*polled)["cached_at"]}})
                    .dump());
      EXPECT_TRUE((*polled)["cached_at"].is_string());
    } else {
      ASSERT_FALSE(polled) << c.what;
      EXPECT_EQ(polled.error(), c.reply) << c.what;
    }
    EXPECT_EQ(interval(), c.interval_after) << c.what;
    EXPECT_EQ(m_store.store->held(),
              c.token_stored ? std::optional<std::string>(github_token) : std::nullopt)
        << c.what;
    auto cached = load_identity_cache();
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->has_value(), c.identity_cached) << c.what;
  }
  auto cached = load_identity_cache();
  ASSERT_TRUE(cached && cached->has_value());
  EXPECT_EQ((*cached)->login, "octocat");
  EXPECT_EQ((*cached)->email, "octocat@github.com");
  const auto seen = m_github.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().endpoint, "user");
  EXPECT_EQ(seen.back().authorization, std::string("Bearer ") + github_token);
}

TEST_F(GithubAnswers, ExpiryAndRefusalEndTheFlow) {
  struct Case {
    std::string code;
    std::string reply;
  };
  const Case cases[] = {
      {"expired_token", "expired"},
      {"access_denied", "denied"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start());
    m_github.token_answers({{200, documented_error(c.code, "The request ended.")}});
    EXPECT_EQ(poll().error(), c.reply);
    EXPECT_FALSE(interval().has_value()) << c.code;
    EXPECT_EQ(poll().error(), "no-flow");
    EXPECT_FALSE(m_store.store->held().has_value());
  }
}

TEST_F(GithubAnswers, RefreshReadsTheDocumentedUser) {
  auto stored = run_task(store_github_token(SecretString(github_token)));
  ASSERT_TRUE(stored) << stored.error();
  auto refreshed = run_task(refresh_user_identity(m_github.endpoints()));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["login"], "octocat");
  EXPECT_EQ((*refreshed)["avatar_url"], "https://github.com/images/error/octocat_happy.gif");
  EXPECT_EQ((*refreshed)["email"], "octocat@github.com");

  m_github.user_answers({{403, R"({"message":"Must have admin rights to Repository."})"}});
  auto refused = run_task(refresh_user_identity(m_github.endpoints()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"(github /user: http 403: {"message":"Must have admin rights to Repository."})");
}

}  // namespace
}  // namespace orrery::auth
