/*
 * Tests sign_out and revoke_github_grant against a fake platform that answers DELETE
 * /api/v1/auth/github/grant. The fixture points HOME at a temporary folder that holds identity and
 * quota caches, and uses an in-memory token store. Each test can set the server's status and a
 * delay, and the server counts requests and records their headers. The tests show that the stored
 * token is used for revocation and that a failed revocation is only logged. The token is removed
 * and the caches deleted, and only keyring or identity-cache failures fail the command. Further
 * tests cover which address the revocation uses, the five-second timeout, and a quota sync that
 * finishes after sign-out.
 */
#include "auth/grant_revoke.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "auth/account_fixture.hpp"
#include "auth/identity.hpp"
#include "auth/quota_tokens.hpp"
#include "framework/headless.hpp"
#include "quota/fake_platform.hpp"
#include "quota/sync.hpp"
#include "support/recording_proxy.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;

class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fake.server().Delete("/api/v1/auth/github/grant",
                           [this](const httplib::Request& request, httplib::Response& response) {
                             // The request count is atomic because the handler runs on the
                             // server's thread while the test reads the count.
                             ++m_requests;
                             m_auth = request.get_header_value("Authorization");
                             m_user_agent = request.get_header_value("User-Agent");
                             // A delay before answering stands in for a platform that does not
                             // reply.
                             if (m_delay.count() > 0) {
                               std::this_thread::sleep_for(m_delay);
                             }
                             response.status = m_status;
                           });
    m_fake.start();
    // Both cache files exist before each test, so their removal can be checked.
    fs::create_directories(cache_dir());
    orrery::test::write_file(cache_dir() / "identity.json", R"({"login":"a","avatar_url":"b"})");
    orrery::test::write_file(cache_dir() / "quota.json", "{}");
  }
  fs::path cache_dir() const { return m_home.path() / ".orrery" / "cache"; }
  Result<nlohmann::ordered_json> sign_out_now() { return run_task(sign_out(m_fake.endpoints())); }
  void sign_in() { ASSERT_TRUE(m_store.store->store(SecretString("gho_tok"))); }

  orrery::test::TempDir m_home;
  // HOME is set after m_home, because members are built in declaration order and the path comes
  // from m_home.
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  test_support::ScopedMemoryStore m_store;
  test_support::FakeServer m_fake;
  test_support::CapturedLog m_log;
  std::atomic<int> m_requests{0};
  std::string m_auth;
  std::string m_user_agent;
  int m_status = 204;
  std::chrono::milliseconds m_delay{0};
};

TEST_F(SignOut, RevokesThenRemovesEverything) {
  sign_in();
  auto result = sign_out_now();
  ASSERT_TRUE(result) << result.error();
  // A successful sign-out yields JSON null.
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(m_requests.load(), 1);
  EXPECT_EQ(m_auth, "Bearer gho_tok");
  EXPECT_EQ(m_user_agent, "orrery-desktop/1.0.68");
  EXPECT_FALSE(m_store.store->held().has_value());
  EXPECT_FALSE(fs::exists(cache_dir() / "identity.json"));
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json"));
  EXPECT_NE(m_log.text().find("sign_out: github grant revoked ("), std::string::npos);

  // Twice in a row: nothing left to revoke, no request.
  ASSERT_TRUE(sign_out_now());
  // The second sign-out has no token left, so it sends no request and logs the grant as already
  // invalid.
  EXPECT_EQ(m_requests.load(), 1);
  EXPECT_NE(m_log.text().find("sign_out: github grant already invalid ("), std::string::npos);
}

TEST_F(SignOut, RevocationFailuresAreOnlyLogged) {
  struct Case {
    int status;
    std::string logged;
  };
  // A 200 counts as revoked, like 204. A 401 counts as already invalid, 404 is marked as an
  // unreachable endpoint, and 500 is a plain failure. Every case still signs out successfully.
  const Case cases[] = {
      {200, "github grant revoked ("},
      {401, "github grant already invalid ("},
      {404, "github grant revocation failed (best-effort): http 404 (endpoint unreachable) ("},
      {500, "github grant revocation failed (best-effort): http 500 ("},
  };
  for (const auto& c : cases) {
    // Each pass signs in again, because the previous sign-out removed the token.
    sign_in();
    m_status = c.status;
    ASSERT_TRUE(sign_out_now());
    EXPECT_NE(m_log.text().find(c.logged), std::string::npos) << c.status;
  }
}

// The quota's address from the environment is for the two quota requests only: the revocation
// goes to the build's platform address (seen here as the tunnel a proxy is asked for).
TEST_F(SignOut, TheRevocationIgnoresTheQuotaAddressFromTheEnvironment) {
  quota::test::FakePlatform elsewhere;
  const orrery::test::ScopedEnv base("ORRERY_QUOTA_BASE", elsewhere.base());
  orrery::test::RecordingProxy proxy("");
  const orrery::test::ScopedEnv lower("https_proxy", proxy.url());
  const orrery::test::ScopedEnv upper("HTTPS_PROXY", proxy.url());
  // Default Endpoints use the build's platform address, not ORRERY_QUOTA_BASE. The proxy variables
  // are set in both cases, so whichever one is read, the connection shows up as a CONNECT request.
  const auto revoked = run_task(revoke_github_grant(SecretString("gho_tok"), Endpoints{}));
  EXPECT_TRUE(std::holds_alternative<RevokeFailed>(revoked));
  const std::string host =
      std::string(build::platform_base_url).substr(std::string("https://").size());
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"CONNECT " + host + ":443 HTTP/1.1"});
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(SignOut, AnUnreachablePlatformIsANetworkFailure) {
  sign_in();
  auto revoked =
      run_task(revoke_github_grant(SecretString("t"), test_support::unreachable_endpoints()));
  ASSERT_TRUE(std::holds_alternative<RevokeFailed>(revoked));
  EXPECT_TRUE(std::get<RevokeFailed>(revoked).text.starts_with("network: "));
}

TEST_F(SignOut, ASilentPlatformTimesOutAfterFiveSeconds) {
  sign_in();
  // The server waits seven seconds. A duration between 4.5 and 6.9 seconds shows the client gave
  // up at its five-second limit and did not wait for the answer.
  m_delay = std::chrono::milliseconds(7000);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sign_out_now());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(6900));
  EXPECT_NE(m_log.text().find("revocation failed (best-effort): timeout ("), std::string::npos);
  m_fake.stop();
}

TEST_F(SignOut, AStoreThatCannotDeleteStillClearsTheCaches) {
  sign_in();
  // fail_remove makes token removal fail. The error nests the prefixes "clear keychain: " and
  // "keyring backend error: " around the store's text.
  m_store.store->fail_remove = "denied by the keyring";
  auto result = sign_out_now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "clear keychain: keyring backend error: denied by the keyring");
  EXPECT_FALSE(fs::exists(cache_dir() / "identity.json"));
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json"));
  // No grant line is logged at all when the keychain removal fails.
  EXPECT_EQ(m_log.text().find("sign_out: github grant"), std::string::npos);
}

TEST_F(SignOut, AnUnremovableIdentityCacheFailsTheCommand) {
  fs::remove(cache_dir() / "identity.json");
  // A non-empty folder named identity.json cannot be removed as a file, which fails the command
  // while the quota cache is still deleted.
  fs::create_directories(cache_dir() / "identity.json" / "inside");
  auto result = sign_out_now();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("clear identity cache: identity cache error: remove "))
      << result.error();
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json"));
}

TEST_F(SignOut, WithoutHomeOnlyTheTokenGoes) {
  sign_in();
  // With HOME unset, sign-out still succeeds and removes the token, but it cannot find the caches,
  // so they remain.
  orrery::test::ScopedEnv no_home("HOME", std::nullopt);
  ASSERT_TRUE(sign_out_now());
  EXPECT_FALSE(m_store.store->held().has_value());
  EXPECT_TRUE(fs::exists(cache_dir() / "identity.json"));
  EXPECT_TRUE(fs::exists(cache_dir() / "quota.json"));
}

// A sync whose answer arrives after the user signed out brings back neither the quota cache nor
// an update for the pages.
TEST_F(SignOut, ASyncThatEndsAfterSignOutLeavesNoQuotaCache) {
  sign_in();
  quota::test::FakePlatform platform;
  const orrery::test::ScopedEnv base("ORRERY_QUOTA_BASE", platform.base());
  // The platform is given a successful quota answer, and hold() keeps it back until release().
  platform.answer({{200, quota::test::quota_body("pro", "2026-03-01T09:30:00.000Z")}});
  platform.hold();
  framework::HeadlessApp app;
  std::atomic<int> updates{0};
  // Quota update events are counted, so the test can check that none reaches the pages.
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::ordered_json&) {
        updates += event == quota::quota_updated_event ? 1 : 0;
      });

  // The wrapper turns the sync's task into one that yields an optional, which co_spawn hands to
  // the future.
  auto sync = [](framework::Task<quota::SyncOutcome> inner)
      -> framework::Task<std::optional<quota::SyncOutcome>> {
    co_return co_await std::move(inner);
  };
  auto outcome = asio::co_spawn(
      framework::tasks().executor(),
      sync(quota::sync_quota(app.handle(), keyring_token_access(), false,
                             {.request_timeout = std::chrono::seconds(20), .retry_waits = {}})),
      asio::use_future);
  // Waiting until the platform has seen the request ensures that sign-out happens while the sync
  // is in flight.
  ASSERT_TRUE(orrery::test::wait_until([&] { return platform.seen().size() == 1; }));

  ASSERT_TRUE(sign_out_now());
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json"));
  platform.release();
  // Once released, the sync must end within 20 seconds. It writes neither the cache nor its ".tmp"
  // file, emits no update, and ends as NotSignedIn.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto ended = outcome.get();
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json"));
  EXPECT_FALSE(fs::exists(cache_dir() / "quota.json.tmp"));
  EXPECT_EQ(updates.load(), 0);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(std::holds_alternative<quota::QuotaError>(*ended));
  EXPECT_EQ(std::get<quota::QuotaError>(*ended).kind, quota::QuotaError::Kind::NotSignedIn);
}

}  // namespace
}  // namespace orrery::auth
