#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "auth/account_fixture.hpp"
#include "auth/quota_tokens.hpp"
#include "dispatcher.hpp"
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

}  // namespace
}  // namespace orrery::auth
