/*
 * Points the quota sync and the count report at a raw HTTP server that plays any status and body,
 * then checks the outcome. For sync that is either the saved cache or a QuotaError shown as text,
 * and for report it is a Result. The fixture counts every native event, of any name, and checks
 * whether the cache file exists under the temporary home. After each request it also inspects the
 * headers the server received. The timing below keeps the retries short so that retried cases run
 * quickly.
 */
#include "quota/sync.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/headless.hpp"
#include "quota/commands.hpp"
#include "quota/fake_platform.hpp"
#include "quota/timestamp.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_support.hpp"

// A quota service answering as a broken or hostile server would: each answer out of bounds is
// refused as malformed, nothing is saved or announced, and no header but the shell's own is sent.

namespace orrery::quota {
namespace {

using namespace std::chrono_literals;
using orrery::test::RawHttpServer;
using test::FakeTokens;

// A 2 s request timeout and two retry waits of 20 ms and 40 ms.
constexpr SyncTiming hostile_timing{.request_timeout = 2000ms, .retry_waits = {20ms, 40ms}};
constexpr std::size_t mib = 1024 * 1024;
constexpr const char* quota_path = "/api/v1/billing/quota";

// A valid answer with the member `key` given the raw JSON `value`.
std::string answer_with(const std::string& key, const std::string& value) {
  // Every member starts out valid, so each case changes only the member it names. Parsing the
  // value as raw JSON lets a case put in numbers too large for 64 bits, negative numbers, or
  // strings with escapes. Because the JSON is ordered, the replaced member keeps its place.
  nlohmann::ordered_json answer = {{"tier", "free"},
                                   {"skillCount", 3},
                                   {"skillLimit", 10},
                                   {"lastSyncedAt", nullptr},
                                   {"gracePeriodDaysRemaining", 2},
                                   {"serverNow", "2026-01-01T00:00:00Z"}};
  answer[key] = nlohmann::ordered_json::parse(value);
  return answer.dump();
}

class HostileQuota : public ::testing::Test {
 protected:
  HostileQuota()
      : m_base("ORRERY_QUOTA_BASE", server.origin()), m_home_env("HOME", home.path().string()) {
    tokens.set("gho_secret");
    app.handle().listen_native(
        [this](std::string_view, std::string_view, const auto&) { ++events; });
  }
  Result<nlohmann::ordered_json> report() {
    // Reports a count of 4 with a 2 s limit. The optional from block_on is dereferenced, so the
    // report is expected always to finish.
    return *framework::tasks().block_on(
        [this]() -> framework::Task<std::optional<Result<nlohmann::ordered_json>>> {
          co_return co_await quota_report_count(tokens.access(), 4, 2s);
        }());
  }
  SyncOutcome sync() {
    return framework::tasks().block_on(
        sync_quota(app.handle(), tokens.access(), false, hostile_timing));
  }
  std::string error_of(const SyncOutcome& outcome) {
    const auto* error = std::get_if<QuotaError>(&outcome);
    // A cache in place of an error shows up as "(a cache)", so the failing case is easy to read.
    return error != nullptr ? error->display() : "(a cache)";
  }
  bool cache_saved() const {
    return std::filesystem::exists(home.path() / ".orrery/cache/quota.json");
  }
  // Besides checking each header name against the allowed set, the raw head is searched as well,
  // in case an injected line was not parsed as a header.
  void expect_only_our_headers() const {
    static const std::set<std::string> ours{"Host",          "User-Agent",   "Accept",
                                            "Authorization", "Content-Type", "Content-Length"};
    for (const auto& request : server.seen()) {
      for (const auto& name : request.header_names) {
        EXPECT_TRUE(ours.contains(name)) << request.path << " sent " << name;
      }
      EXPECT_EQ(request.head.find("X-Injected"), std::string::npos);
    }
  }

  RawHttpServer server;
  FakeTokens tokens;
  orrery::test::TempDir home;
  framework::HeadlessApp app;
  std::atomic<int> events{0};

 private:
  orrery::test::ScopedEnv m_base;
  orrery::test::ScopedEnv m_home_env;
};

TEST_F(HostileQuota, AnswersOutOfBoundsAreRefusedAndNothingIsKept) {
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string error;
  };
  // 9007199254740992 is 2^53, the first integer above which a double no longer holds every
  // integer, so a page could not read it exactly; the test expects it to be refused.
  // 18446744073709551616 is 2^64, which the JSON parser reads as a floating point number, so the
  // expected error is about the type and not the range.
  const std::vector<Case> cases = {
      {"month 13, day 45, hour 99",
       {200, answer_with("serverNow", R"("2026-13-45T99:99:99Z")")},
       "parse: `serverNow` is no real date and time: 2026-13-45T99:99:99Z"},
      {"29 February of a common year",
       {200, answer_with("serverNow", R"("2023-02-29T12:00:00Z")")},
       "parse: `serverNow` is no real date and time: 2023-02-29T12:00:00Z"},
      {"hour 24",
       {200, answer_with("serverNow", R"("2024-03-01T24:00:00.000Z")")},
       "parse: `serverNow` is no real date and time: 2024-03-01T24:00:00.000Z"},
      {"day 0",
       {200, answer_with("serverNow", R"("2024-03-00T12:00:00Z")")},
       "parse: `serverNow` is no real date and time: 2024-03-00T12:00:00Z"},
      {"offset of a day",
       {200, answer_with("serverNow", R"("2024-03-01T12:00:00+24:00")")},
       "parse: `serverNow` is no real date and time: 2024-03-01T12:00:00+24:00"},
      {"offset minutes 60",
       {200, answer_with("serverNow", R"("2024-03-01T12:00:00-01:60")")},
       "parse: `serverNow` is no real date and time: 2024-03-01T12:00:00-01:60"},
      {"line break after the zone",
       {200, answer_with("serverNow", R"("2026-01-01T00:00:00Z\r\nX-Injected: yes")")},
       "parse: `serverNow` holds a control character"},
      {"line break in the tier",
       {200, answer_with("tier", R"("free\n")")},
       "parse: `tier` holds a control character"},
      {"nul in the last sync",
       {200, answer_with("lastSyncedAt", R"("2026\u0000")")},
       "parse: `lastSyncedAt` holds a control character"},
      {"negative count",
       {200, answer_with("skillCount", "-1")},
       "parse: `skillCount` out of range: -1"},
      {"negative limit",
       {200, answer_with("skillLimit", "-5")},
       "parse: `skillLimit` out of range: -5"},
      {"count a page cannot hold exactly",
       {200, answer_with("skillCount", "9007199254740992")},
       "parse: `skillCount` out of range: 9007199254740992"},
      {"grace a page cannot hold exactly",
       {200, answer_with("gracePeriodDaysRemaining", "-9007199254740992")},
       "parse: `gracePeriodDaysRemaining` out of range: -9007199254740992"},
      {"count past 64 bits",
       {200, answer_with("skillCount", "18446744073709551616")},
       "parse: invalid type: floating point `1.8446744073709552e+19`, expected i64 for "
       "`skillCount`"},
      {"unknown tier with an escape",
       {200, answer_with("tier", R"("gold\u001b[2J")")},
       "parse: `tier` holds a control character"},
      {"oversize, announced",
       {200, std::string(2 * mib, ' ') + "{}"},
       "parse: answer larger than 1048576 bytes"},
      {"oversize, as it arrives",
       {200, std::string(64 * 1024, ' '), 40, false},
       "parse: answer larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Recorded requests are cleared for each case, so the count of 1 belongs to that case alone.
    server.forget();
    server.answer(quota_path, c.answer);
    EXPECT_EQ(error_of(sync()), c.error) << c.what;
    // Refused at once, not retried.
    EXPECT_EQ(server.count(quota_path), 1u) << c.what;
    EXPECT_FALSE(cache_saved()) << c.what;
    EXPECT_EQ(events.load(), 0) << c.what;
    // A malformed answer does not remove the token, unlike a 401.
    EXPECT_EQ(tokens.get(), "gho_secret") << c.what;
    expect_only_our_headers();
  }
}

TEST_F(HostileQuota, RealTimesAtTheEdgesAreKept) {
  // A leap second, an offset of -23:59 and the last second of a year are all accepted. So is a
  // text that is no time at all, since it holds no control character, and it is saved exactly as
  // it came.
  for (const char* server_now : {"2024-02-29T23:59:60+01:00", "2000-02-29T00:00:00.999-23:59",
                                 "2026-12-31T23:59:59Z", "not a time at all"}) {
    server.answer(quota_path,
                  {200, answer_with("serverNow", std::string("\"") + server_now + "\"")});
    const auto outcome = sync();
    ASSERT_TRUE(std::holds_alternative<QuotaCache>(outcome))
        << server_now << ": " << error_of(outcome);
    EXPECT_EQ(std::get<QuotaCache>(outcome).response.server_now, server_now);
  }
  EXPECT_TRUE(cache_saved());
}

TEST_F(HostileQuota, AnErrorPageIsQuotedShortAndRetried) {
  // CR and LF are shown as escapes, the body is cut short with an ellipsis, and the whole error
  // stays within 600 bytes. Three requests means a 500 was tried once and then once after each of
  // the two retry waits.
  server.answer(quota_path, {500, "<html>\r\n" + std::string(100 * 1024, 'x')});
  const std::string error = error_of(sync());
  EXPECT_TRUE(error.starts_with("http 500: <html>\\u{000D}\\u{000A}xxx")) << error;
  EXPECT_TRUE(error.ends_with("x\u2026")) << error;
  EXPECT_LE(error.size(), 600u);
  EXPECT_EQ(server.count(quota_path), 3u);

  // The report's error text is shortened the same way.
  server.answer("/api/v1/billing/quota/report", {502, std::string(100 * 1024, 'z')});
  auto reported = report();
  ASSERT_FALSE(reported);
  EXPECT_TRUE(reported.error().starts_with("http 502: zzz")) << reported.error();
  EXPECT_LE(reported.error().size(), 600u);
  expect_only_our_headers();
}

// A token stored by an earlier build may carry a line break: neither the sync nor the report
// sends it.
TEST_F(HostileQuota, AStoredTokenWithALineBreakIsNeverSent) {
  // A token holding CR LF is refused before any connection is made. The server records no request,
  // and no cache is saved.
  tokens.set("gho_X\r\nX-Injected: yes");
  server.answer(quota_path, {200, answer_with("skillCount", "1")});
  EXPECT_EQ(error_of(sync()),
            "network: refused: the Authorization header holds a control character");
  auto reported = report();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(),
            "network: refused: the Authorization header holds a control character");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(cache_saved());
}

}  // namespace
}  // namespace orrery::quota
