#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "auth/account_fixture.hpp"
#include "auth/device_flow.hpp"
#include "auth/identity.hpp"
#include "auth/quota_tokens.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/headless.hpp"

namespace orrery::auth {
namespace {

using namespace std::chrono_literals;
using framework::HeadlessApp;
using json = nlohmann::json;

// A store whose every call hangs, as a locked keyring's unlock prompt does while nobody answers
// it: up to 20 s, or until the test ends.
class HangingStore final : public TokenStore {
 public:
  Result<std::optional<SecretString>> load() override {
    hang();
    return std::optional<SecretString>(SecretString("gho_late"));
  }
  Result<void> store(const SecretString&) override {
    hang();
    return {};
  }
  Result<void> remove() override {
    hang();
    return {};
  }
  void release() {
    const std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int calls() const { return m_calls.load(); }

 private:
  void hang() {
    ++m_calls;
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 20s, [this] { return m_released; });
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  std::atomic<int> m_calls{0};
};

class KeyringTimeBound : public ::testing::Test {
 protected:
  KeyringTimeBound() {
    set_token_store(m_store);
    set_keyring_time_bound(2s);
  }
  ~KeyringTimeBound() override {
    m_store->release();
    set_token_store(nullptr);
    set_keyring_time_bound(default_keyring_time_bound);
  }

  // Sends a command as the main page would and returns its request id.
  void send(const std::string& command, std::uint64_t id, json args = json::object()) {
    auto request = m_app.request(command, std::move(args), "main", id);
    ASSERT_TRUE(invoke_dispatcher(request)) << command;
  }
  std::optional<HeadlessApp::Reply> reply_to(std::uint64_t id) const {
    for (const auto& reply : m_app.replies()) {
      if (reply.id == id) {
        return reply;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<HangingStore> m_store = std::make_shared<HangingStore>();
  orrery::test::TempDir m_home;
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  HeadlessApp m_app;
};

TEST_F(KeyringTimeBound, AHangingKeyringStallsOnlyItsOwnCommands) {
  m_app.handle().manage(std::make_shared<quota::TokenAccess>(keyring_token_access()));
  // More keyring waits than the runtime has workers.
  send("refresh_user_identity", 1);
  send("refresh_user_identity", 2);
  send("quota_report_count", 3, json{{"skillCount", 4}});
  orrery::test::wait_until([this] { return m_store->calls() >= 1; });

  const auto asked = std::chrono::steady_clock::now();
  send("quota_get", 4);
  ASSERT_TRUE(m_app.wait_for_replies(1, 1s)) << "nothing answered while the keyring hung";
  const auto other = reply_to(4);
  ASSERT_TRUE(other.has_value()) << "a keyring command answered before quota_get";
  EXPECT_TRUE(other->ok);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  ASSERT_TRUE(m_app.wait_for_replies(4, 10s));
  const std::string timeout = "keyring backend error: keyring did not answer within 2 s";
  for (const auto& [id, expected] :
       std::vector<std::pair<std::uint64_t, std::string>>{{1, "keychain: " + timeout},
                                                          {2, "keychain: " + timeout},
                                                          {3, "network: keychain: " + timeout}}) {
    const auto reply = reply_to(id);
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_FALSE(reply->ok) << id;
    EXPECT_EQ(reply->payload, expected) << id;
  }
}

TEST_F(KeyringTimeBound, SignOutStillClearsTheCachesAndReportsTheKeyring) {
  const auto cache = m_home.path() / ".orrery" / "cache";
  std::filesystem::create_directories(cache);
  orrery::test::write_file(cache / "identity.json", R"({"login":"a","avatar_url":"b"})");
  const auto started = std::chrono::steady_clock::now();
  send("sign_out", 1);
  ASSERT_TRUE(m_app.wait_for_replies(1, 10s));
  const auto reply = m_app.replies().front();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload,
            "clear keychain: keyring backend error: keyring did not answer within 2 s");
  EXPECT_FALSE(std::filesystem::exists(cache / "identity.json"));
  // The load and the delete each wait once for the bound, not for the hanging store.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// A keyring whose store waits for an unlock prompt that the test answers when it chooses.
class PromptingStore final : public TokenStore {
 public:
  Result<std::optional<SecretString>> load() override { return m_token.copy(); }
  Result<void> store(const SecretString& token) override {
    {
      std::unique_lock lock(m_mutex);
      m_asked = true;
      m_changed.notify_all();
      m_changed.wait_for(lock, 20s, [this] { return m_answered; });
    }
    m_token.with([&](auto& held) { held = token; });
    return {};
  }
  Result<void> remove() override {
    m_token.with([](auto& held) { held.reset(); });
    return {};
  }
  bool wait_until_asked() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [this] { return m_asked; });
  }
  void answer() {
    const std::lock_guard lock(m_mutex);
    m_answered = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_asked = false;
  bool m_answered = false;
  Guarded<std::optional<SecretString>> m_token;
};

TEST(KeyringLateStore, ATokenStoredAfterTheSignInGaveUpSignsTheAccountIn) {
  orrery::test::TempDir home;
  const orrery::test::ScopedEnv home_env("HOME", home.path().string());
  const orrery::test::ScopedEnv client("GITHUB_OAUTH_CLIENT_ID", "Iv1.testclient");
  const test_support::CapturedLog log;
  auto store = std::make_shared<PromptingStore>();
  set_token_store(store);
  set_keyring_time_bound(200ms);
  const std::shared_ptr<void> restore(nullptr, [store](void*) {
    store->answer();
    set_token_store(nullptr);
    set_keyring_time_bound(default_keyring_time_bound);
  });
  test_support::FakeServer github;
  github.server().Post("/login/device/code", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"device_code":"d","user_code":"U","verification_uri":"https://x","interval":0,"expires_in":900})",
        "application/json");
  });
  github.server().Post("/login/oauth/access_token",
                       [](const httplib::Request&, httplib::Response& res) {
                         res.set_content(R"({"access_token":"gho_late"})", "application/json");
                       });
  github.server().Get("/user", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer gho_late") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"login":"octo","avatar_url":"https://a/o.png"})", "application/json");
  });
  github.start();

  PendingDeviceFlow pending;
  ASSERT_TRUE(test_support::run_task(start_github_device_flow(
      pending, github.endpoints(), [](const std::string&) -> Result<void> { return {}; })));
  auto polled = test_support::run_task(poll_github_device_flow(pending, github.endpoints()));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "keychain: keyring backend error: keyring did not answer within 1 s");
  ASSERT_TRUE(store->wait_until_asked());
  const auto before = load_identity_cache();
  EXPECT_TRUE(before && !before->has_value());

  // The prompt is answered after the page heard of the failure: the account follows the keyring.
  store->answer();
  EXPECT_TRUE(orrery::test::wait_until(
      [] {
        const auto cached = load_identity_cache();
        return cached && cached->has_value() && (*cached)->login == "octo";
      },
      10s));
  EXPECT_TRUE(orrery::test::wait_until([&] {
    return log.text().find("the token was stored after the sign-in had stopped waiting") !=
           std::string::npos;
  }));
}

}  // namespace
}  // namespace orrery::auth
