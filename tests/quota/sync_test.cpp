/*
 * Drives sync_quota against a fake platform on loopback, a fake token store, a temporary HOME and
 * a headless app whose native events are recorded. Each test queues answers on the fake platform,
 * runs one sync to completion through block_on, and checks four things: the returned variant (a
 * QuotaCache or a QuotaError), the requests the platform saw, the cache file under HOME, and the
 * emitted events. The fixture's ScopedEnv members point ORRERY_QUOTA_BASE at the fake and HOME at
 * the temporary folder for as long as the fixture lives, so every sync in a test reads them.
 */
#include "quota/sync.hpp"

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "quota/cache_file.hpp"
#include "quota/fake_platform.hpp"
#include "quota/timestamp.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::quota {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::FakeTokens;
using test::quota_body;

// The 100 and 200 ms retry waits keep retry tests quick. The 1000 ms request timeout is what the
// 1500 ms answer in ATimeoutIsRetriedAndThenSucceeds outlasts.
constexpr SyncTiming quick_sync{.request_timeout = 1000ms, .retry_waits = {100ms, 200ms}};

// A signed-in user, a platform on loopback, a home folder and the events the sync sends.
class QuotaSync : public ::testing::Test {
 protected:
  // The ScopedEnv members are declared after platform and home, so both are built before base()
  // and path() are read here.
  QuotaSync()
      : m_base("ORRERY_QUOTA_BASE", platform.base()), m_home_env("HOME", home.path().string()) {
    // Every test starts signed in; only a 401 or a store failure takes the token away.
    tokens.set("gho_secret");
    // The listener can still be delivering after sync() returns, which is why tests wait_until an
    // event appears.
    app.handle().listen_native(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
          // Both appending here and copying in events() take m_mutex, so a read never sees a
          // half-grown vector.
          const std::lock_guard lock(m_mutex);
          m_events.emplace_back(std::string(event), payload);
        });
  }

  // Runs one sync_quota to completion; fresh adds the fresh=1 query, as
  // SuccessSavesStampsAndAnnounces checks.
  SyncOutcome sync(bool fresh = false, SyncTiming timing = quick_sync) {
    return framework::tasks().block_on(sync_quota(app.handle(), tokens.access(), fresh, timing));
  }
  // Returns a copy, so the caller inspects it without holding the lock.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    const std::lock_guard lock(m_mutex);
    return m_events;
  }
  // The cache path the sync writes to under the temporary HOME.
  std::filesystem::path cache_file() const { return home.path() / ".orrery/cache/quota.json"; }

  FakePlatform platform;
  FakeTokens tokens;
  orrery::test::TempDir home;
  framework::HeadlessApp app;

 private:
  orrery::test::ScopedEnv m_base;
  orrery::test::ScopedEnv m_home_env;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

TEST_F(QuotaSync, SuccessSavesStampsAndAnnounces) {
  // The server's clock is two hours behind this one.
  const auto local_now = parse_rfc3339_ms(now_rfc3339_ms()).value();
  // The server clock is set 7,200,000 ms behind, so clock_skew_ms, which is local_at_sync minus
  // serverNow, should come out near +7,200,000.
  const auto server_now = format_rfc3339_ms(local_now - 7'200'000);
  platform.answer({{200, quota_body("free", server_now, R"(,"lastSyncedAt":null)")}});

  const auto outcome = sync(true);
  ASSERT_TRUE(std::holds_alternative<QuotaCache>(outcome))
      << std::get<QuotaError>(outcome).display();
  const auto& cache = std::get<QuotaCache>(outcome);
  EXPECT_EQ(cache.response.tier, Tier::Free);
  EXPECT_EQ(cache.response.skill_count, 3);
  EXPECT_FALSE(cache.response.skill_limit.has_value());
  // The 5000 ms tolerance covers the gap between reading the clock here and the sync stamping
  // local_at_sync.
  EXPECT_NEAR(static_cast<double>(cache.clock_skew_ms), 7'200'000.0, 5000.0);
  EXPECT_EQ(cache.clock_skew_ms,
            *parse_rfc3339_ms(cache.local_at_sync) - *parse_rfc3339_ms(server_now));

  // A success is not retried, so exactly one request is seen, carrying the stored token as a
  // Bearer header.
  const auto seen = platform.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/billing/quota");
  EXPECT_EQ(seen[0].query, "fresh=1");
  EXPECT_EQ(seen[0].authorization, "Bearer gho_secret");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "orrery-desktop/1.0.68");

  // The file must match the returned cache byte for byte, at two-space indentation.
  EXPECT_EQ(orrery::test::read_file(cache_file()), to_json(cache).dump(2));
  ASSERT_TRUE(orrery::test::wait_until([&] { return !events().empty(); }));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "quota://updated");
  EXPECT_EQ(sent[0].second, to_json(cache));
  // An empty skill_limit is written as JSON null rather than left out.
  EXPECT_EQ(sent[0].second["response"]["skillLimit"], nullptr);
}

// The base is not trimmed: its trailing slash joins the path as-is and doubles the slash. Without
// fresh, no query is sent.
TEST_F(QuotaSync, BaseIsUsedExactlyAsSet) {
  orrery::test::ScopedEnv slash("ORRERY_QUOTA_BASE", platform.base() + "/");
  platform.answer({{200, quota_body("pro", "2024-03-01T12:00:00Z")}});
  ASSERT_TRUE(std::holds_alternative<QuotaCache>(sync()));
  ASSERT_EQ(platform.seen().size(), 1u);
  EXPECT_EQ(platform.seen()[0].path, "//api/v1/billing/quota");
  EXPECT_EQ(platform.seen()[0].query, "");
}

// A 401 clears the stored token. The next sync then returns NotSignedIn without any request, and
// neither call leaves a cache file.
TEST_F(QuotaSync, UnauthorizedClearsTheTokenAndTheNextSyncSendsNothing) {
  platform.answer({{401, "nope"}});
  const auto first = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaError>(first));
  EXPECT_EQ(std::get<QuotaError>(first).display(), "unauthorized (401)");
  EXPECT_FALSE(tokens.get().has_value());
  EXPECT_EQ(platform.seen().size(), 1u);

  const auto second = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaError>(second));
  EXPECT_EQ(std::get<QuotaError>(second).kind, QuotaError::Kind::NotSignedIn);
  EXPECT_EQ(platform.seen().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

// A token-store failure becomes a Network error whose text wraps the store's message after
// "keychain:", and no request goes out.
TEST_F(QuotaSync, StoreFailureIsANetworkError) {
  tokens.failure->with([](auto& f) { f = "keyring backend error: locked"; });
  const auto outcome = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaError>(outcome));
  EXPECT_EQ(std::get<QuotaError>(outcome).display(),
            "network: keychain: keyring backend error: locked");
  EXPECT_TRUE(platform.seen().empty());
}

// One answer that sync must reject, and the text its error display must start with.
struct RejectedBody {
  const char* name;
  FakePlatform::Answer answer;
  const char* display_prefix;
};

// Covers a non-JSON body, a missing serverNow, an unknown tier, a tier differing only in case (so
// matching is case-sensitive), and a 404.
TEST_F(QuotaSync, RejectedAnswersSaveAndEmitNothing) {
  const std::vector<RejectedBody> cases = {
      {"not json", {200, "<html>"}, "parse: "},
      {"no serverNow",
       {200, R"({"tier":"pro","skillCount":1,"gracePeriodDaysRemaining":0})"},
       "parse: missing field `serverNow`"},
      {"unknown tier",
       {200, quota_body("team", "2024-03-01T12:00:00Z")},
       "parse: unrecognized tier: team"},
      {"tier in capitals",
       {200, quota_body("Pro", "2024-03-01T12:00:00Z")},
       "parse: unrecognized tier: Pro"},
      {"not found", {404, "no such route"}, "http 404: no such route"},
  };
  for (const auto& c : cases) {
    // Counting before each case shows that each rejected answer cost exactly one request.
    const auto before = platform.seen().size();
    platform.answer({c.answer});
    const auto outcome = sync();
    ASSERT_TRUE(std::holds_alternative<QuotaError>(outcome)) << c.name;
    const auto text = std::get<QuotaError>(outcome).display();
    EXPECT_EQ(text.rfind(c.display_prefix, 0), 0u) << c.name << ": " << text;
    // None of these is retried.
    EXPECT_EQ(platform.seen().size(), before + 1) << c.name;
  }
  // After every case there is no cache file, no event, and the token is still stored; only a 401
  // clears it.
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  // Gives a stray event time to arrive before asserting that none did.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(tokens.get(), "gho_secret");
}

// Three 503s use up all three attempts, the first plus two retries, so the queued 200 is never
// reached. The error shows the last body, and the time taken covers the 100 + 200 ms waits.
TEST_F(QuotaSync, ServerErrorsAreRetriedTwiceWithTheLastOneReported) {
  platform.answer({{503, "one"}, {503, "two"}, {503, "three"}, {200, quota_body("pro", "x")}});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = sync();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<QuotaError>(outcome));
  EXPECT_EQ(std::get<QuotaError>(outcome).display(), "http 503: three");
  EXPECT_EQ(platform.seen().size(), 3u);
  // Every attempt is the same request, not only the first.
  for (const auto& attempt : platform.seen()) {
    EXPECT_EQ(attempt.accept, "application/json");
    EXPECT_EQ(attempt.user_agent, "orrery-desktop/1.0.68");
    EXPECT_EQ(attempt.authorization, "Bearer gho_secret");
  }
  // The two waits between attempts.
  EXPECT_GE(took, 300ms);
}

// The first answer is held 1500 ms, beyond the 1000 ms request timeout, so that attempt times out
// and the second answer is taken. Both bodies carry a serverNow that does not parse.
TEST_F(QuotaSync, ATimeoutIsRetriedAndThenSucceeds) {
  platform.answer(
      {{200, quota_body("pro", "garbage"), 1500ms}, {200, quota_body("enterprise", "garbage")}});
  const auto outcome = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaCache>(outcome))
      << std::get<QuotaError>(outcome).display();
  EXPECT_EQ(std::get<QuotaCache>(outcome).response.tier, Tier::Enterprise);
  // An unreadable server time leaves the skew at 0.
  EXPECT_EQ(std::get<QuotaCache>(outcome).clock_skew_ms, 0);
  EXPECT_EQ(platform.seen().size(), 2u);
}

// The base points at loopback port 1, where the test expects nothing to listen, so every attempt
// fails before any HTTP answer.
TEST_F(QuotaSync, TransportFailuresOnEveryAttemptGiveTheNetworkError) {
  orrery::test::ScopedEnv closed("ORRERY_QUOTA_BASE", "http://127.0.0.1:1");
  const auto outcome = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaError>(outcome));
  EXPECT_EQ(std::get<QuotaError>(outcome).kind, QuotaError::Kind::Network);
  EXPECT_EQ(std::get<QuotaError>(outcome).display().rfind("network: ", 0), 0u);
}

// With HOME unset the save fails and is logged as a warning, yet the sync still returns the cache
// and emits the event.
TEST_F(QuotaSync, WithoutHomeTheSyncStillAnswersAndAnnounces) {
  orrery::test::ScopedEnv no_home("HOME", std::nullopt);
  orrery::test::LogCapture log;
  platform.answer({{200, quota_body("pro", "2024-03-01T12:00:00Z")}});
  const auto outcome = sync();
  ASSERT_TRUE(std::holds_alternative<QuotaCache>(outcome));
  ASSERT_TRUE(orrery::test::wait_until([&] { return !events().empty(); }));
  EXPECT_TRUE(log.contains(
      "[orrery_desktop_lib::quota::sync][WARN] save_quota_cache failed: io: could not resolve "
      "$HOME for quota cache"))
      << log.text();
  // Loading without HOME succeeds in its outer result but finds no cache, leaving the inner
  // optional empty.
  const auto loaded = load_quota_cache();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

}  // namespace
}  // namespace orrery::quota
