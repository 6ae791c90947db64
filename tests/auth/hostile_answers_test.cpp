#include "auth/device_flow.hpp"

#include <gtest/gtest.h>

#include <set>

#include "auth/account_commands.hpp"
#include "auth/account_fixture.hpp"
#include "auth/fake_github.hpp"
#include "auth/grant_revoke.hpp"
#include "auth/identity.hpp"
#include "support/raw_http_server.hpp"

// GitHub and the platform service answering as a broken or hostile server would: texts that
// carry control characters, bodies without end, numbers and addresses out of range. Each answer
// is refused with its own text, nothing of it is kept, and no header but the shell's own reaches
// any server.

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using orrery::test::RawHttpServer;
using test_support::documented_device_code;
using test_support::documented_token;
using test_support::documented_user;
using test_support::run_task;

constexpr const char* injected = "gho_X\\r\\nX-Injected: yes";
constexpr std::size_t mib = 1024 * 1024;

// `documented` with the member `key` given the raw JSON `value`.
std::string with_member(const std::string& documented, const std::string& key,
                        const std::string& value) {
  auto object = nlohmann::ordered_json::parse(documented);
  object[key] = nlohmann::ordered_json::parse(value);
  return object.dump();
}

// A well-formed answer past the 1 MiB cap, announced or only seen as it arrives.
std::vector<RawHttpServer::Answer> oversize_answers(int status = 200) {
  const std::string piece(64 * 1024, ' ');
  return {RawHttpServer::Answer{status, std::string(2 * mib, ' ') + "{}"},
          RawHttpServer::Answer{status, piece, 40, false}};
}

class HostileAnswers : public ::testing::Test {
 protected:
  Endpoints endpoints() const {
    return Endpoints{m_server.origin(), m_server.origin(), m_server.origin(), ""};
  }
  Result<nlohmann::ordered_json> start() {
    return run_task(start_github_device_flow(m_pending, endpoints(),
                                             [this](const std::string& url) -> Result<void> {
                                               m_opened.push_back(url);
                                               return {};
                                             }));
  }
  Result<nlohmann::ordered_json> poll() {
    return run_task(poll_github_device_flow(m_pending, endpoints()));
  }
  bool flow_pending() {
    return m_pending.flow.with([](std::optional<DeviceFlow>& flow) { return flow.has_value(); });
  }
  std::optional<std::uint64_t> interval() {
    return m_pending.flow.with([](std::optional<DeviceFlow>& flow) {
      return flow ? std::optional<std::uint64_t>(flow->interval) : std::nullopt;
    });
  }
  bool identity_cached() const {
    return fs::exists(m_home.path() / ".orrery" / "cache" / "identity.json");
  }
  // Every request carried only the shell's own headers: nothing a server's text put there.
  void expect_only_our_headers(const std::string& what) const {
    static const std::set<std::string> ours{
        "Host",          "User-Agent",          "Accept", "Content-Type", "Content-Length",
        "Authorization", "X-GitHub-Api-Version"};
    for (const auto& request : m_server.seen()) {
      for (const auto& name : request.header_names) {
        EXPECT_TRUE(ours.contains(name)) << what << ": " << request.path << " sent " << name;
      }
      EXPECT_EQ(request.head.find("X-Injected"), std::string::npos) << what;
    }
  }

  orrery::test::ScopedEnv m_client{"GITHUB_OAUTH_CLIENT_ID", "Iv1.testclient"};
  orrery::test::TempDir m_home;
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  test_support::ScopedMemoryStore m_store;
  RawHttpServer m_server;
  PendingDeviceFlow m_pending;
  std::vector<std::string> m_opened;
};

TEST_F(HostileAnswers, DeviceCodeAnswersOutOfBoundsStartNoFlow) {
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string error;
  };
  const std::string code = documented_device_code;
  std::vector<Case> cases = {
      {"line break in the user code",
       {200, with_member(code, "user_code", R"("WDJB\r\nX-Injected: yes")")},
       "parse: device code: `user_code` holds a control character"},
      {"bell in the device code",
       {200, with_member(code, "device_code", R"("3584\u0007")")},
       "parse: device code: `device_code` holds a control character"},
      {"line break in the address",
       {200, with_member(code, "verification_uri",
                         R"("https://github.com/login/device\nX-Injected: yes")")},
       "parse: device code: `verification_uri` holds a control character"},
      {"plain http to another host",
       {200, with_member(code, "verification_uri", R"("http://github.com/login/device")")},
       "parse: device code: `verification_uri` is not https, or http to a loopback address"},
      {"plain http to a host named like loopback",
       {200, with_member(code, "verification_uri", R"("http://127.0.0.1.example.com/")")},
       "parse: device code: `verification_uri` is not https, or http to a loopback address"},
      {"script address",
       {200, with_member(code, "verification_uri", "\"javascript:alert(1)\"")},
       "parse: device code: `verification_uri` is not https, or http to a loopback address"},
      {"file address",
       {200, with_member(code, "verification_uri", R"("file:///etc/passwd")")},
       "parse: device code: `verification_uri` is not https, or http to a loopback address"},
      {"interval past 64 bits",
       {200, with_member(code, "interval", "18446744073709551616")},
       "parse: device code: invalid type for `interval`: expected u64"},
      {"negative expiry",
       {200, with_member(code, "expires_in", "-1")},
       "parse: device code: invalid type for `expires_in`: expected u64"},
  };
  for (auto& answer : oversize_answers()) {
    cases.push_back({answer.announce_length ? "oversize, announced" : "oversize, as it arrives",
                     answer, "parse: device code: answer larger than 1048576 bytes"});
  }
  for (const auto& c : cases) {
    m_server.answer("/login/device/code", c.answer);
    auto started = start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    EXPECT_FALSE(flow_pending()) << c.what;
  }
  EXPECT_TRUE(m_opened.empty());
  EXPECT_EQ(m_server.count("/login/device/code"), cases.size());
  expect_only_our_headers("device code");
}

// Intervals and lifetimes reach the page and the flow within the bounds a poller can live with.
TEST_F(HostileAnswers, DeviceCodeNumbersAreClampedForThePage) {
  struct Case {
    std::string interval;
    std::string expires_in;
    std::uint64_t page_interval;
    std::uint64_t page_expires_in;
  };
  const Case cases[] = {
      {"0", "900", 5, 900},
      {"4", "0", 5, 0},
      {"7", "3600", 7, 3600},
      {"901", "3601", 900, 3600},
      {"18446744073709551615", "18446744073709551615", 900, 3600},
  };
  for (const auto& c : cases) {
    m_server.answer("/login/device/code",
                    {200, with_member(with_member(documented_device_code, "interval", c.interval),
                                      "expires_in", c.expires_in)});
    auto started = start();
    ASSERT_TRUE(started) << c.interval << ": " << started.error();
    EXPECT_EQ((*started)["interval"], c.page_interval) << c.interval;
    EXPECT_EQ((*started)["expiresIn"], c.page_expires_in) << c.expires_in;
    EXPECT_EQ(interval(), c.page_interval) << c.interval;
  }
}

TEST_F(HostileAnswers, TokenAnswersOutOfBoundsStoreNothing) {
  m_server.answer("/login/device/code", {200, documented_device_code});
  m_server.answer("/user", {200, documented_user});
  ASSERT_TRUE(start());
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string error;
  };
  const std::string token = documented_token;
  std::vector<Case> cases = {
      {"line break in the token",
       {200, with_member(token, "access_token", std::string("\"") + injected + "\"")},
       "parse: token poll: `access_token` holds a control character"},
      {"tab in the token",
       {200, with_member(token, "access_token", R"("gho_X\tY")")},
       "parse: token poll: `access_token` holds a control character"},
      {"blank in the token",
       {200, with_member(token, "access_token", R"("gho_X Y")")},
       "parse: token poll: `access_token` is not a bearer token: it may hold only letters, "
       "digits, -._~+/ and a trailing ="},
      {"letter outside ASCII",
       {200, with_member(token, "access_token", R"("gho_\u00e9")")},
       "parse: token poll: `access_token` is not a bearer token: it may hold only letters, "
       "digits, -._~+/ and a trailing ="},
      {"empty token",
       {200, with_member(token, "access_token", R"("")")},
       "parse: token poll: `access_token` is not a bearer token: it may hold only letters, "
       "digits, -._~+/ and a trailing ="},
      {"line break in the error code",
       {200, R"({"error":"slow_down\r\nX-Injected: yes"})"},
       "parse: token poll: `error` holds a control character"},
      {"interval past 64 bits",
       {200, R"({"error":"slow_down","interval":18446744073709551616})"},
       "parse: token poll: invalid type for `interval`: expected u64"},
  };
  for (auto& answer : oversize_answers()) {
    cases.push_back({answer.announce_length ? "oversize, announced" : "oversize, as it arrives",
                     answer, "parse: token poll: answer larger than 1048576 bytes"});
  }
  for (const auto& c : cases) {
    m_server.answer("/login/oauth/access_token", c.answer);
    auto polled = poll();
    ASSERT_FALSE(polled) << c.what;
    EXPECT_EQ(polled.error(), c.error) << c.what;
    EXPECT_TRUE(flow_pending()) << c.what;
    EXPECT_FALSE(m_store.store->held().has_value()) << c.what;
    EXPECT_FALSE(identity_cached()) << c.what;
  }
  EXPECT_EQ(m_server.count("/user"), 0u);
  expect_only_our_headers("token");
}

TEST_F(HostileAnswers, SlowDownIntervalsAreClampedForThePage) {
  m_server.answer("/login/device/code", {200, documented_device_code});
  ASSERT_TRUE(start());
  struct Case {
    std::string body;
    std::string reply;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {R"({"error":"slow_down","interval":0})", "slow_down:5", 5},
      {R"({"error":"slow_down","interval":10})", "slow_down:10", 10},
      {R"({"error":"slow_down","interval":18446744073709551615})", "slow_down:900", 900},
  };
  for (const auto& c : cases) {
    m_server.answer("/login/oauth/access_token", {200, c.body});
    EXPECT_EQ(poll().error(), c.reply) << c.body;
    EXPECT_EQ(interval(), c.kept) << c.body;
  }
}

// The token is kept only together with its identity: a /user that fails or answers out of bounds
// leaves the keyring and the identity cache empty, and the flow pending.
TEST_F(HostileAnswers, IdentityAnswersOutOfBoundsLeaveNoTokenBehind) {
  m_server.answer("/login/device/code", {200, documented_device_code});
  m_server.answer("/login/oauth/access_token", {200, documented_token});
  ASSERT_TRUE(start());
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string error;
  };
  const std::string user = documented_user;
  std::vector<Case> cases = {
      {"line break in the login",
       {200, with_member(user, "login", R"("octocat\r\nX-Injected: yes")")},
       "identity: parse: decode /user: `login` holds a control character"},
      {"escape in the avatar",
       {200, with_member(user, "avatar_url", R"("https://a/\u001b[2J")")},
       "identity: parse: decode /user: `avatar_url` holds a control character"},
      {"delete in the e-mail",
       {200, with_member(user, "email", R"("o@x\u007f")")},
       "identity: parse: decode /user: `email` holds a control character"},
      {"refused token", {401, "{}"}, "identity: unauthorized (401)"},
      {"server error",
       {500, R"({"message":"Server Error"})"},
       R"(identity: http 500: {"message":"Server Error"})"},
  };
  for (auto& answer : oversize_answers()) {
    cases.push_back({answer.announce_length ? "oversize, announced" : "oversize, as it arrives",
                     answer, "identity: parse: decode /user: answer larger than 1048576 bytes"});
  }
  for (const auto& c : cases) {
    m_server.answer("/user", c.answer);
    auto polled = poll();
    ASSERT_FALSE(polled) << c.what;
    EXPECT_EQ(polled.error(), c.error) << c.what;
    EXPECT_TRUE(flow_pending()) << c.what;
    EXPECT_FALSE(m_store.store->held().has_value()) << c.what;
    EXPECT_FALSE(identity_cached()) << c.what;
  }
  expect_only_our_headers("identity");

  m_server.answer("/user", {200, documented_user});
  ASSERT_TRUE(poll());
  EXPECT_EQ(m_store.store->held(), "gho_16C7e42F292c6912E7710c838347Ae178B4a");
  EXPECT_TRUE(identity_cached());
}

// An error page is quoted, not copied: a message and the log line made of it stay short and on
// one line, however long the page and whatever it holds.
TEST_F(HostileAnswers, ErrorPagesAreQuotedBoundedAndOnOneLine) {
  test_support::CapturedLog log;
  const std::string page = "<html>\r\n" + std::string(100 * 1024, 'x');
  for (const auto& answer :
       {RawHttpServer::Answer{500, page}, RawHttpServer::Answer{500, page, 1, false}}) {
    m_server.answer("/login/device/code", answer);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("http 500: <html>\\u{000D}\\u{000A}xxx"))
        << started.error();
    EXPECT_TRUE(started.error().ends_with("x\u2026"));
    EXPECT_LE(started.error().size(), 600u);
  }
  ASSERT_TRUE(run_task(store_github_token(SecretString("gho_ok"))));
  m_server.answer("/user", {502, page});
  auto refreshed = run_task(refresh_user_identity(endpoints()));
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().starts_with("github /user: http 502: <html>\\u{000D}"))
      << refreshed.error();
  EXPECT_LE(refreshed.error().size(), 620u);
}

// A token stored by an earlier build may carry a line break: no request goes out with it, and
// sign-out still forgets everything.
TEST_F(HostileAnswers, AStoredTokenWithALineBreakIsNeverSent) {
  const std::string stored = "gho_X\r\nX-Injected: yes";
  test_support::CapturedLog log;
  ASSERT_TRUE(m_store.store->store(SecretString(stored)));
  auto refreshed = run_task(refresh_user_identity(endpoints()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(),
            "github /user: network: send: refused: the Authorization header holds a control "
            "character");

  fs::create_directories(m_home.path() / ".orrery" / "cache");
  orrery::test::write_file(m_home.path() / ".orrery" / "cache" / "identity.json",
                           R"({"login":"a","avatar_url":"b"})");
  auto signed_out = run_task(sign_out(endpoints()));
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_NE(log.text().find("sign_out: github grant revocation failed (best-effort): network: "
                            "refused: the Authorization header holds a control character ("),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(m_store.store->held().has_value());
  EXPECT_FALSE(identity_cached());
  EXPECT_TRUE(m_server.seen().empty());
}

TEST_F(HostileAnswers, RevokeAnswersOutOfBoundsAreFailuresAndSignOutStillClears) {
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"error page without end",
       {500, std::string(64 * 1024, 'x'), 40, false},
       "revocation failed (best-effort): http 500 ("},
      {"error page with control characters",
       {500, "\r\nX-Injected: yes\r\n"},
       "revocation failed (best-effort): http 500 ("},
  };
  for (auto& answer : oversize_answers()) {
    cases.push_back({answer.announce_length ? "oversize, announced" : "oversize, as it arrives",
                     answer,
                     "revocation failed (best-effort): network: answer larger than 1048576 "
                     "bytes ("});
  }
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    ASSERT_TRUE(m_store.store->store(SecretString("gho_tok")));
    m_server.answer("/api/v1/auth/github/grant", c.answer);
    auto signed_out = run_task(sign_out(endpoints()));
    ASSERT_TRUE(signed_out) << c.what << ": " << signed_out.error();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << "\n" << log.text();
    EXPECT_FALSE(m_store.store->held().has_value()) << c.what;
  }
  EXPECT_EQ(m_server.count("/api/v1/auth/github/grant"), cases.size());
  expect_only_our_headers("revoke");
}

}  // namespace
}  // namespace orrery::auth
