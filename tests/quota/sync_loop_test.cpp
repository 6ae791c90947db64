#include "quota/sync_loop.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "framework/headless.hpp"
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

class QuotaSyncLoop : public ::testing::Test {
 protected:
  QuotaSyncLoop()
      : m_base("ORRERY_QUOTA_BASE", platform.base()), m_home_env("HOME", home.path().string()) {}

  // Runs the loop until `done` holds (checked every 10 ms) or `limit` passes, then cancels it as
  // the process's end would.
  void run_loop(LoopTiming timing, std::function<bool()> done,
                std::chrono::milliseconds limit = 10s) {
    framework::tasks().block_on([](framework::AppHandle handle, TokenAccess access,
                                   LoopTiming loop_timing, std::function<bool()> until,
                                   std::chrono::milliseconds most) -> framework::Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto loop = quota_sync_loop(handle, access, loop_timing);
      auto watch = [](std::function<bool()> check,
                      std::chrono::milliseconds budget) -> framework::Task<void> {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!check() && std::chrono::steady_clock::now() < deadline) {
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      }(std::move(until), most);
      co_await (std::move(loop) || std::move(watch));
    }(app.handle(), tokens.access(), timing, std::move(done), limit));
  }

  FakePlatform platform;
  FakeTokens tokens;
  orrery::test::TempDir home;
  framework::HeadlessApp app;

 private:
  orrery::test::ScopedEnv m_base;
  orrery::test::ScopedEnv m_home_env;
};

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(QuotaSyncLoop, FirstPassAfterTheDelayThenOnePeriodAfterEachPassEnds) {
  tokens.set("t");
  // Each answer takes 150 ms, so passes start 150 ms + period apart.
  platform.answer({{200, quota_body("pro", now_rfc3339_ms()), 150ms}});
  std::atomic<int> events{0};
  app.handle().listen_native([&](std::string_view, std::string_view event, const auto&) {
    if (event == "quota://updated") {
      ++events;
    }
  });
  orrery::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  run_loop(LoopTiming{.first_delay = 200ms, .period = 400ms, .sync = {}},
           [&] { return events == 3; });
  const auto took = std::chrono::steady_clock::now() - start;

  // Passes began at about 200, 750 and 1300 ms: the delay, then each pass's 150 ms and the period.
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 3s);
  const auto seen = platform.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.query, "");
  }
  // A successful pass leaves nothing in the log file.
  EXPECT_EQ(log.text(), "");
}

TEST_F(QuotaSyncLoop, WithoutATokenPassesAreSkippedUntilOneIsStored) {
  platform.answer({{200, quota_body("free", now_rfc3339_ms())}});
  std::thread sign_in([&] {
    std::this_thread::sleep_for(500ms);
    tokens.set("t");
  });
  const auto start = std::chrono::steady_clock::now();
  run_loop(LoopTiming{.first_delay = 100ms, .period = 600ms, .sync = {}},
           [&] { return !platform.seen().empty(); });
  sign_in.join();
  // The pass at 100 ms skipped; the one at 700 ms synced.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(platform.seen().size(), 1u);
}

TEST_F(QuotaSyncLoop, FailuresAreLoggedOncePerPassAndA401Once) {
  tokens.set("t");
  orrery::test::LogCapture log;
  platform.answer({{500, "boom"}});
  const SyncTiming quick{.request_timeout = 1000ms, .retry_waits = {20ms, 40ms}};
  const std::string failed =
      "[orrery_desktop_lib::quota::sync][WARN] quota sync failed: http 500: boom\n";
  run_loop(LoopTiming{.first_delay = 10ms, .period = 500ms, .sync = quick},
           [&] { return count(log.text(), failed) == 2; });
  // Two passes, each with three attempts and one warning.
  EXPECT_EQ(count(log.text(),
                  "[orrery_desktop_lib::quota::sync][WARN] quota sync failed: http 500: boom\n"),
            2u)
      << log.text();
  EXPECT_EQ(platform.seen().size(), 6u);

  platform.answer({{401, ""}});
  // Passes every 100 ms after the first find no token and log nothing.
  run_loop(
      LoopTiming{.first_delay = 10ms, .period = 100ms, .sync = quick}, [] { return false; }, 600ms);
  EXPECT_EQ(count(log.text(), "quota sync 401 \u2014 token cleared"), 1u);
  EXPECT_FALSE(tokens.get().has_value());
  EXPECT_EQ(platform.seen().size(), 7u);
}

// A service's error page is quoted in the warning, not copied: the line stays one line and short,
// however long the page and whatever it holds.
TEST_F(QuotaSyncLoop, ALongErrorPageGivesOneShortLine) {
  tokens.set("t");
  orrery::test::LogCapture log;
  platform.answer(
      {{500, "<html>\n[2026-01-01][00:00:00][forged][WARN] x\n" + std::string(100 * 1024, 'y')}});
  const SyncTiming quick{.request_timeout = 1000ms, .retry_waits = {20ms, 40ms}};
  run_loop(LoopTiming{.first_delay = 10ms, .period = 10s, .sync = quick},
           [&] { return log.contains("quota sync failed"); });
  const std::string text = log.text();
  ASSERT_EQ(count(text, "\n"), 1u) << text.substr(0, 2000);
  EXPECT_NE(text.find("quota sync failed: http 500: <html>\\u{000A}[2026-01-01]"),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("yyy\u2026\n"), std::string::npos);
  EXPECT_LT(text.size(), 700u);
}

}  // namespace
}  // namespace orrery::quota
