/*
 * Exercises the quota commands end to end: each test builds a request, hands it to the
 * dispatcher's quota part and waits for the reply that carries the same id. A loopback platform
 * records every request and plays queued answers, and an in-memory token store can be emptied or
 * made to fail. The tests check reply payloads, what reached the platform, the cache file under
 * the temporary home, and how many update events were sent. Budget tests call the force-sync
 * coroutine directly so they can pass a short budget or a clock of their own.
 */
#include "quota/commands.hpp"

#include <gtest/gtest.h>

#include "dispatch/quota.hpp"
#include "framework/headless.hpp"
#include "quota/cache_file.hpp"
#include "quota/fake_platform.hpp"
#include "quota/timestamp.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::quota {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakePlatform;
using test::FakeTokens;
using test::quota_body;

// The commands as a page reaches them: through the dispatcher's quota part, with a token
// store, a platform on loopback and a home folder.
class QuotaCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the platform and the home folder exist before the
  // two environment overrides read their address and path. On teardown the overrides are undone
  // first, while the app, the home folder and the platform still exist.
  QuotaCommands()
      : m_base("ORRERY_QUOTA_BASE", platform.base()), m_home_env("HOME", home.path().string()) {
    tokens.set("gho_secret");
    app.handle().manage(std::make_shared<TokenAccess>(tokens.access()));
    // Only the quota update event is counted, so each test can tell whether a sync was saved and
    // announced.
    app.handle().listen_native(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json&) {
          if (event == "quota://updated") {
            ++m_events;
          }
        });
  }

  // Each call takes the next id and waits up to 20 s for a reply with that id. It then returns the
  // last reply in the list, which assumes no other reply arrives in the meantime.
  framework::HeadlessApp::Reply call(Command command, const char* name, json args) {
    auto request = app.request(name, std::move(args), "main", ++m_id);
    EXPECT_TRUE(dispatch_quota(command, request));
    EXPECT_TRUE(app.wait_for_replies(m_id, 20s));
    return app.replies().back();
  }
  // The tier text must name a known tier, because the optional from tier_from_text is dereferenced
  // unchecked. The server time is set to now so the cache counts as fresh. The "before" marker
  // shows later whether this cache or a synced one is being answered.
  void write_cache(const std::string& tier) {
    QuotaCache cache;
    cache.response.tier = *tier_from_text(tier);
    cache.response.server_now = now_rfc3339_ms();
    cache.local_at_sync = "before";
    ASSERT_TRUE(save_quota_cache(cache));
  }
  // Reads the cache file where save_quota_cache writes it under HOME. Tests compare the text
  // before and after a sync to prove nothing was saved.
  std::string cache_text() const {
    return orrery::test::read_file(home.path() / ".orrery/cache/quota.json");
  }

  FakePlatform platform;
  FakeTokens tokens;
  orrery::test::TempDir home;
  framework::HeadlessApp app;
  std::atomic<int> m_events{0};

 private:
  orrery::test::ScopedEnv m_base;
  orrery::test::ScopedEnv m_home_env;
  std::uint64_t m_id = 0;
};

TEST_F(QuotaCommands, ArgumentsAreRefusedWithTheDispatcherTexts) {
  struct Case {
    Command command;
    const char* name;
    json args;
    const char* error;
  };
  // The expected texts match the dispatcher's own wording for a wrong type, a missing key and a
  // non-integer number, so a page sees the same errors from every command.
  const std::vector<Case> cases = {
      {Command::quota_get, "quota_get", json{{"projectRoots", "/tmp"}},
       "invalid args `projectRoots` for command `quota_get`: invalid type: string \"/tmp\", "
       "expected a sequence"},
      {Command::quota_force_sync, "quota_force_sync", json{{"fresh", "yes"}},
       "invalid args `fresh` for command `quota_force_sync`: invalid type: string \"yes\", "
       "expected a boolean"},
      {Command::quota_report_count, "quota_report_count", json::object(),
       "command quota_report_count missing required key skillCount"},
      {Command::quota_report_count, "quota_report_count", json{{"skillCount", 1.5}},
       "invalid args `skillCount` for command `quota_report_count`: invalid type: floating "
       "point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.command, c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.payload, c.error);
  }
  // A refused argument never reaches the network. A command outside the quota part is not handled
  // here: dispatch_quota returns false for it.
  EXPECT_TRUE(platform.seen().empty());
  auto other = app.request("quit", json::object());
  EXPECT_FALSE(dispatch_quota(Command::quit, other));
}

TEST_F(QuotaCommands, GetAndCanCreateReadTheCacheOnDisk) {
  write_cache("free");
  // A null list of project roots is accepted, and the status is read from disk alone without any
  // request.
  const auto status = call(Command::quota_get, "quota_get", json{{"projectRoots", nullptr}});
  ASSERT_TRUE(status.ok) << status.payload;
  EXPECT_EQ(status.payload["cache"]["local_at_sync"], "before");
  EXPECT_EQ(status.payload["isFresh"], true);

  // The answer wraps the same status under "snapshot", and with a free cache and no limit the
  // reason is "ok".
  const auto can = call(Command::quota_can_create_skill, "quota_can_create_skill",
                        json{{"projectRoots", json::array({home.path().string()})}});
  ASSERT_TRUE(can.ok) << can.payload;
  EXPECT_EQ(can.payload["reason"], "ok");
  EXPECT_EQ(can.payload["snapshot"]["cache"]["response"]["tier"], "free");
  EXPECT_TRUE(platform.seen().empty());
}

TEST_F(QuotaCommands, ForceSyncAnswersTheFreshStatus) {
  write_cache("free");
  platform.answer({{200, quota_body("pro", now_rfc3339_ms())}});
  // Passing fresh as true adds the query fresh=1, and a successful sync saves the new tier and
  // sends exactly one update event.
  const auto reply = call(Command::quota_force_sync, "quota_force_sync", json{{"fresh", true}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload["cache"]["response"]["tier"], "pro");
  ASSERT_EQ(platform.seen().size(), 1u);
  EXPECT_EQ(platform.seen()[0].query, "fresh=1");
  EXPECT_TRUE(orrery::test::wait_until([&] { return m_events == 1; }));
}

TEST_F(QuotaCommands, ForceSyncWithoutATokenAnswersTheCacheAlreadyOnDisk) {
  write_cache("enterprise");
  // With no token there is nothing to send, so the reply is the enterprise cache already on disk,
  // not an error.
  tokens.set(std::nullopt);
  const auto reply = call(Command::quota_force_sync, "quota_force_sync", json::object());
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload["cache"]["response"]["tier"], "enterprise");
  EXPECT_TRUE(platform.seen().empty());
}

TEST_F(QuotaCommands, ForceSyncReportsAnUnauthorizedTokenAndForgetsIt) {
  // A 401 answer comes back as an error, and the stored token is removed so it is not sent again.
  platform.answer({{401, ""}});
  const auto reply = call(Command::quota_force_sync, "quota_force_sync", json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "unauthorized (401)");
  EXPECT_FALSE(tokens.get().has_value());
}

TEST_F(QuotaCommands, ForceSyncPastItsBudgetAnswersTheOldCacheAndAbandonsTheSync) {
  write_cache("free");
  const auto before = cache_text();
  orrery::test::LogCapture log;
  // The platform waits 1.5 s before it answers, while the budget is 300 ms. The elapsed time
  // staying under 1.2 s shows the command answered without waiting for the platform.
  platform.answer({{200, quota_body("pro", now_rfc3339_ms()), 1500ms}});
  const auto started = std::chrono::steady_clock::now();
  const auto reply = framework::tasks().block_on(
      [&]() -> framework::Task<std::optional<Result<nlohmann::ordered_json>>> {
        co_return co_await quota_force_sync(app.handle(), tokens.access(), false, {},
                                            ForceSyncOptions{.budget = 300ms, .timing = {}});
      }());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  ASSERT_TRUE(reply.has_value() && reply->ok());
  EXPECT_EQ((**reply)["cache"]["response"]["tier"], "free");
  EXPECT_TRUE(
      log.contains("[orrery_desktop_lib::commands][WARN] quota_force_sync: 5s budget exceeded"));

  // Well after the platform has answered, nothing was saved or announced.
  std::this_thread::sleep_for(2000ms);
  // One request means the sync was not retried after the budget ran out. Since the cache text and
  // the event count have not changed, the late answer was dropped.
  EXPECT_EQ(platform.seen().size(), 1u);
  EXPECT_EQ(cache_text(), before);
  EXPECT_EQ(m_events, 0);
}

TEST_F(QuotaCommands, ForceSyncWhoseAnswerComesAsTheBudgetEndsSavesAndAnnouncesNothing) {
  write_cache("free");
  const auto before = cache_text();
  orrery::test::LogCapture log;
  platform.answer({{200, quota_body("pro", now_rfc3339_ms())}});
  // The clock stands still until the platform has the request, then reads just past the budget:
  // the answer arrives at the very end of it, however fast the machine is.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads start + 5001 ms only once the platform has recorded the request. That is one
  // millisecond past the budget this test leaves at its default, so the answer lands just too late
  // whatever the machine's speed.
  const auto clock = [&, start] { return platform.seen().empty() ? start : start + 5000ms + 1ms; };
  const auto reply = framework::tasks().block_on(
      [&]() -> framework::Task<std::optional<Result<nlohmann::ordered_json>>> {
        co_return co_await quota_force_sync(app.handle(), tokens.access(), false, {},
                                            ForceSyncOptions{.now = clock});
      }());
  ASSERT_TRUE(reply.has_value() && reply->ok()) << (reply ? reply->error() : "no reply");
  EXPECT_EQ((**reply)["cache"]["response"]["tier"], "free");
  EXPECT_TRUE(
      log.contains("[orrery_desktop_lib::commands][WARN] quota_force_sync: 5s budget exceeded"));
  EXPECT_EQ(platform.seen().size(), 1u);
  EXPECT_EQ(cache_text(), before);
  EXPECT_EQ(m_events, 0);

  // Within the budget on the same clock, the answer is saved and announced.
  platform.answer({{200, quota_body("pro", now_rfc3339_ms())}});
  // The same answer, read on a clock that never moves, falls within the budget. This shows the
  // earlier refusal came from the clock alone.
  const auto in_time = framework::tasks().block_on(
      [&]() -> framework::Task<std::optional<Result<nlohmann::ordered_json>>> {
        co_return co_await quota_force_sync(app.handle(), tokens.access(), false, {},
                                            ForceSyncOptions{.now = [start] { return start; }});
      }());
  ASSERT_TRUE(in_time.has_value() && in_time->ok());
  EXPECT_EQ((**in_time)["cache"]["response"]["tier"], "pro");
  EXPECT_TRUE(orrery::test::wait_until([&] { return m_events == 1; }));
}

TEST_F(QuotaCommands, ReportCountPostsTheCount) {
  platform.answer({{202, "ignored"}});
  // A negative count is not rejected and is posted as it stands. A successful report replies with
  // null whatever body the platform sends back.
  const auto reply =
      call(Command::quota_report_count, "quota_report_count", json{{"skillCount", -7}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, nullptr);
  const auto seen = platform.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/billing/quota/report");
  EXPECT_EQ(seen[0].authorization, "Bearer gho_secret");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "orrery-desktop/1.0.68");
  EXPECT_EQ(seen[0].body, R"({"skillCount":-7})");
}

TEST_F(QuotaCommands, ReportCountOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    FakePlatform::Answer answer;
    bool ok;
    json payload;
    std::size_t requests;
  };
  // Each case adds its own number of requests to a running total, so a case that retried or
  // skipped its request would show up as a wrong total.
  const std::vector<Case> cases = {
      {"no token", std::nullopt, {200, ""}, true, nullptr, 0},
      {"server error is not retried", "t", {500, "down"}, false, "http 500: down", 1},
      {"unauthorized", "t", {401, ""}, false, "unauthorized (401)", 1},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    tokens.set(c.token);
    platform.answer({c.answer});
    const auto reply =
        call(Command::quota_report_count, "quota_report_count", json{{"skillCount", 1}});
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.payload, c.payload) << c.name;
    total += c.requests;
    EXPECT_EQ(platform.seen().size(), total) << c.name;
  }
  // The 401 case has removed the token "t" it had just set.
  EXPECT_FALSE(tokens.get().has_value());

  // When the store reports a failure it is checked before any token is read. The reply wraps it as
  // "network: keychain: " followed by the store's own text.
  tokens.failure->with([](auto& f) { f = "keyring backend error: gone"; });
  const auto failed =
      call(Command::quota_report_count, "quota_report_count", json{{"skillCount", 1}});
  EXPECT_EQ(failed.payload, "network: keychain: keyring backend error: gone");
}

TEST_F(QuotaCommands, WithoutTheTokenRecordTheCommandsThatNeedItAreRefused) {
  // This app has no token access managed, so the command is dispatched but refused before anything
  // is sent.
  framework::HeadlessApp bare;
  auto request = bare.request("quota_report_count", json{{"skillCount", 1}});
  ASSERT_TRUE(dispatch_quota(Command::quota_report_count, request));
  ASSERT_TRUE(bare.wait_for_replies(1));
  EXPECT_EQ(bare.replies()[0].payload,
            "state `tokens` is not managed for command `quota_report_count`");
}

}  // namespace
}  // namespace orrery::quota
