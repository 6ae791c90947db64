#include "auth/device_flow.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "auth/account_fixture.hpp"
#include "auth/identity.hpp"

namespace orrery::auth {
namespace {

using test_support::run_task;

TEST(ClassifyPoll, FirstMatchingRuleWins) {
  struct Case {
    PollResponse response;
    std::string expected;
  };
  const auto describe = [](const Result<PollOutcome>& outcome) -> std::string {
    if (!outcome) {
      return outcome.error();
    }
    if (const auto* token = std::get_if<PollToken>(&*outcome)) {
      return "token " + std::string(token->token.view());
    }
    if (const auto* slow = std::get_if<PollSlowDown>(&*outcome)) {
      return "slow " + std::to_string(slow->interval);
    }
    return std::holds_alternative<PollPending>(*outcome)  ? "pending"
           : std::holds_alternative<PollDenied>(*outcome) ? "denied"
                                                          : "expired";
  };
  const Case cases[] = {
      {{SecretString("tok"), "access_denied", {}}, "token tok"},
      {{{}, {}, {}}, "parse: response had neither access_token nor error"},
      {{{}, "authorization_pending", {}}, "pending"},
      {{{}, "slow_down", {}}, "slow 5"},
      // Clamped to the device flow's own bounds: no sooner than 5 s, no later than 15 minutes.
      {{{}, "slow_down", 0}, "slow 5"},
      {{{}, "slow_down", 4}, "slow 5"},
      {{{}, "slow_down", 900}, "slow 900"},
      {{{}, "slow_down", 901}, "slow 900"},
      {{{}, "slow_down", 12}, "slow 12"},
      {{{}, "expired_token", {}}, "expired"},
      {{{}, "access_denied", {}}, "denied"},
      {{{}, "unsupported_grant_type", {}}, "denied"},
      {{{}, "incorrect_client_credentials", {}},
       "parse: unknown error: incorrect_client_credentials"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_poll_response(c.response)), c.expected);
  }
}

TEST(ClientId, EnvironmentThenBuiltInThenPlaceholder) {
  struct Case {
    std::optional<std::string> env;
    std::string built_in;
    std::string expected;
  };
  const Case cases[] = {
      {" Iv1.abc ", "", " Iv1.abc "},
      {" Iv1.abc ", "Iv1a1b2c3d4e5f6a7b8c9", " Iv1.abc "},
      {"Iv1.\xff", "Iv1a1b2c3d4e5f6a7b8c9", "Iv1a1b2c3d4e5f6a7b8c9"},
      {"   ", "Iv1a1b2c3d4e5f6a7b8c9", "Iv1a1b2c3d4e5f6a7b8c9"},
      {std::nullopt, "Iv1a1b2c3d4e5f6a7b8c9", "Iv1a1b2c3d4e5f6a7b8c9"},
      {std::nullopt, "", client_id_placeholder},
      {"", " \t", client_id_placeholder},
      // Unicode white space counts as white space, on either side; it is not trimmed off a
      // value that holds more.
      {"\u00a0\u3000", "Iv1a1b2c3d4e5f6a7b8c9", "Iv1a1b2c3d4e5f6a7b8c9"},
      {std::nullopt, "\u2003\u205f", client_id_placeholder},
      {"\u00a0Iv1.abc", "", "\u00a0Iv1.abc"},
  };
  for (const auto& c : cases) {
    orrery::test::ScopedEnv env("GITHUB_OAUTH_CLIENT_ID", c.env);
    EXPECT_EQ(resolve_client_id(c.built_in), c.expected) << c.env.value_or("(unset)");
  }
}

TEST(ClientId, TheBuildSettingIsTheDefault) {
  orrery::test::ScopedEnv env("GITHUB_OAUTH_CLIENT_ID", std::nullopt);
  const std::string built_in = build::github_client_id;
  EXPECT_EQ(resolve_client_id(), built_in.empty() ? client_id_placeholder : built_in);
  EXPECT_EQ(Endpoints{}.built_in_client_id, built_in);
}

TEST(ClientId, TheRefusalNamesTheFileThatHoldsTheSetting) {
  EXPECT_EQ(client_id_not_configured_text(),
            "OAuth client_id not configured — set GITHUB_OAUTH_CLIENT_ID in CMakeCache.txt");
}

TEST(GithubAddresses, BuildDefaultsAndTheWebHost) {
  EXPECT_STREQ(build::github_web_base, "https://github.com");
  EXPECT_STREQ(build::github_api_base, "https://api.github.com");
  EXPECT_EQ(Endpoints{}.github_oauth, "https://github.com");
  EXPECT_EQ(Endpoints{}.github_api, "https://api.github.com");
  EXPECT_EQ(github_web_host(), "github.com");
  EXPECT_EQ(github_web_host("https://ghe.example.org"), "ghe.example.org");
  EXPECT_EQ(github_web_host("http://127.0.0.1:8080/base"), "127.0.0.1");
}

// A fake GitHub OAuth and REST service whose token answers the test sets.
class DeviceFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = m_fake.server();
    server.Post("/login/device/code",
                [this](const httplib::Request& request, httplib::Response& response) {
                  ++m_code_requests;
                  m_code_request = request;
                  response.status = m_code_status;
                  response.set_content(m_code_body, "application/json");
                });
    server.Post("/login/oauth/access_token",
                [this](const httplib::Request& request, httplib::Response& response) {
                  m_token_request = request;
                  response.set_content(m_token_body, "application/json");
                });
    server.Get("/user", [this](const httplib::Request& request, httplib::Response& response) {
      m_user_auth = request.get_header_value("Authorization");
      response.set_content(R"({"login":"octo","avatar_url":"https://a/o.png","email":"o@x"})",
                           "application/json");
    });
    m_fake.start();
  }

  Result<nlohmann::ordered_json> start() {
    return run_task(start_github_device_flow(m_pending, m_fake.endpoints(),
                                             [this](const std::string& url) -> Result<void> {
                                               m_opened = url;
                                               if (m_open_fails) {
                                                 return fail("no browser");
                                               }
                                               return {};
                                             }));
  }
  Result<nlohmann::ordered_json> poll() {
    return run_task(poll_github_device_flow(m_pending, m_fake.endpoints()));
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
  test_support::FakeServer m_fake;
  PendingDeviceFlow m_pending;
  std::atomic<int> m_code_requests{0};
  httplib::Request m_code_request;
  httplib::Request m_token_request;
  std::string m_user_auth;
  int m_code_status = 200;
  std::string m_code_body =
      R"({"device_code":"dev-123","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device","interval":0,"expires_in":899})";
  std::string m_token_body = R"({"error":"authorization_pending"})";
  std::string m_opened;
  bool m_open_fails = false;
};

TEST_F(DeviceFlowTest, StartAnswersTheCodeAndRemembersTheFlow) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(
      started->dump(),
      R"({"userCode":"ABCD-1234","verificationUri":"https://github.com/login/device","interval":5,"expiresIn":899})");
  EXPECT_EQ(interval(), 5u);
  EXPECT_EQ(m_opened, "https://github.com/login/device");
  EXPECT_EQ(m_code_request.body,
            "client_id=Iv1.testclient&scope=repo%2Cread%3Auser%2Cuser%3Aemail");
  EXPECT_EQ(m_code_request.get_header_value("Accept"), "application/json");
  EXPECT_EQ(m_code_request.get_header_value("User-Agent"), "orrery-desktop/1.0.68");

  ASSERT_FALSE(poll());
  EXPECT_EQ(m_token_request.body,
            "client_id=Iv1.testclient&device_code=dev-123&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
            "3Agrant-type%3Adevice_code");
}

TEST_F(DeviceFlowTest, StartFailuresLeaveNoFlow) {
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {500, "down", "http 500: down"},
      {200, "{}", "parse: device code: "},
      {200, "<html>", "parse: device code: "},
  };
  for (const auto& c : cases) {
    m_code_status = c.status;
    m_code_body = c.body;
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.expected_prefix)) << started.error();
    EXPECT_FALSE(interval().has_value());
  }
  auto offline =
      run_task(start_github_device_flow(m_pending, test_support::unreachable_endpoints(),
                                        [](const std::string&) -> Result<void> { return {}; }));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("network: ")) << offline.error();
}

TEST_F(DeviceFlowTest, PlaceholderClientIsRefusedBeforeAnyRequest) {
  orrery::test::ScopedEnv env("GITHUB_OAUTH_CLIENT_ID", client_id_placeholder);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), client_id_not_configured_text());
  EXPECT_TRUE(started.error().starts_with(
      "OAuth client_id not configured — set GITHUB_OAUTH_CLIENT_ID in "));
  EXPECT_EQ(m_code_requests.load(), 0);
}

TEST_F(DeviceFlowTest, AFailedBrowserOpenIsOnlyLogged) {
  test_support::CapturedLog log;
  m_open_fails = true;
  ASSERT_TRUE(start());
  EXPECT_NE(log.text().find("could not auto-open verification URL: no browser"), std::string::npos);
}

TEST_F(DeviceFlowTest, ControlAnswersOfThePoll) {
  EXPECT_EQ(poll().error(), "no-flow");
  ASSERT_TRUE(start());
  struct Case {
    std::string body;
    std::string expected;
    std::optional<std::uint64_t> interval_after;
  };
  const Case cases[] = {
      {R"({"error":"authorization_pending"})", "pending", 5},
      {R"({"error":"slow_down"})", "slow_down:5", 5},
      {R"({"error":"slow_down","interval":0})", "slow_down:5", 5},
      {R"({"error":"slow_down","interval":10})", "slow_down:10", 10},
      {R"({"error":"bad_verification_code"})", "parse: unknown error: bad_verification_code", 10},
      {R"({})", "parse: response had neither access_token nor error", 10},
      {"nope", "parse: token poll: ", 10},
      {R"({"error":"expired_token"})", "expired", std::nullopt},
  };
  for (const auto& c : cases) {
    m_token_body = c.body;
    auto polled = poll();
    ASSERT_FALSE(polled) << c.body;
    EXPECT_TRUE(polled.error().starts_with(c.expected)) << polled.error();
    EXPECT_EQ(interval(), c.interval_after) << c.body;
  }
  EXPECT_EQ(poll().error(), "no-flow");
  ASSERT_TRUE(start());
  m_token_body = R"({"error":"access_denied"})";
  EXPECT_EQ(poll().error(), "denied");
  EXPECT_EQ(poll().error(), "no-flow");
}

TEST_F(DeviceFlowTest, ATokenSignsTheUserIn) {
  ASSERT_TRUE(start());
  m_token_body = R"({"access_token":"gho_abc","token_type":"bearer","error":"ignored"})";
  auto polled = poll();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ((*polled)["login"], "octo");
  EXPECT_EQ((*polled)["email"], "o@x");
  EXPECT_EQ(polled->begin().key(), "login");
  EXPECT_EQ(m_store.store->held(), "gho_abc");
  EXPECT_EQ(m_user_auth, "Bearer gho_abc");
  auto cached = load_identity_cache();
  ASSERT_TRUE(cached && cached->has_value());
  EXPECT_EQ((*cached)->login, "octo");
  EXPECT_EQ(poll().error(), "no-flow");
}

TEST_F(DeviceFlowTest, AStoreFailureKeepsTheFlowPending) {
  ASSERT_TRUE(start());
  m_store.store->fail_store = "locked";
  m_token_body = R"({"access_token":"gho_abc"})";
  auto polled = poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "keychain: keyring backend error: locked");
  EXPECT_TRUE(interval().has_value());
  EXPECT_FALSE(m_store.store->held().has_value());
}

TEST_F(DeviceFlowTest, WithoutHomeTheSignInStillAnswers) {
  test_support::CapturedLog log;
  ASSERT_TRUE(start());
  orrery::test::ScopedEnv no_home("HOME", std::nullopt);
  m_token_body = R"({"access_token":"gho_abc"})";
  auto polled = poll();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_NE(log.text().find("could not write identity cache: identity cache error: could not "
                            "resolve $HOME for identity cache"),
            std::string::npos);
}

TEST_F(DeviceFlowTest, ANewStartReplacesThePendingFlow) {
  ASSERT_TRUE(start());
  m_code_body =
      R"({"device_code":"dev-999","user_code":"X","verification_uri":"https://github.com/x","interval":7,"expires_in":5})";
  ASSERT_TRUE(start());
  EXPECT_EQ(interval(), 7u);
  ASSERT_FALSE(poll());
  EXPECT_NE(m_token_request.body.find("device_code=dev-999"), std::string::npos);
}

}  // namespace
}  // namespace orrery::auth
