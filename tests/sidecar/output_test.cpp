/*
 * Checks the pure helpers that read the runtime's output lines and keep the sidecar's bookkeeping:
 * parsing the announced listen port and the token, the bounded error-output tail, the crash-strike
 * window and the Some/None text form. Each test feeds values straight into a helper and compares
 * its return value or the fields of a fresh SidecarState, so no process or task runtime is
 * involved. The crash tests build time points at fixed offsets on steady_clock, so the window
 * boundaries fall on exact seconds.
 */
#include "sidecar/output.hpp"

#include <gtest/gtest.h>

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ListenPort, ReadsTheFirstQualifyingWord) {
  struct Case {
    const char* line;
    std::optional<std::uint16_t> port;
  };
  // "ready LISTEN_PORT=80a LISTEN_PORT=9000" yielding 9000 shows that a word failing to qualify is
  // skipped and the scan goes on. "XLISTEN_PORT" shows that the marker must start a word. 70000
  // and -1 fall outside the 16-bit port range.
  const Case cases[] = {
      {"LISTEN_PORT=8080", 8080},
      {"LISTEN_PORT=+8080", 8080},
      {"LISTEN_PORT=-1", std::nullopt},
      {"LISTEN_PORT=", std::nullopt},
      {"LISTEN_PORT=70000", std::nullopt},
      {"LISTEN_PORT=80a", std::nullopt},
      {"LISTEN_PORT=65535", 65535},
      {"LISTEN_PORT=00042", 42},
      {"LISTEN_PORT=+", std::nullopt},
      {"ready LISTEN_PORT=80a LISTEN_PORT=9000", 9000},
      {"  LISTEN_PORT=1234\tLoom token: abc", 1234},
      {"XLISTEN_PORT=1234", std::nullopt},
      {"listening on 1234", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_listen_port(c.line), c.port) << c.line;
  }
}

TEST(LoomToken, IsTheWordAfterTheMarker) {
  struct Case {
    const char* line;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Loom token: abc123", "abc123"},
      {"Loom token:   abc123 trailing", "abc123"},
      {"LISTEN_PORT=1234 Loom token: t0k", "t0k"},
      {"Loom token:", std::nullopt},
      {"Loom token:    ", std::nullopt},
      {"loom token: lower", std::nullopt},
      {"Loom token: first Loom token: second", "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_loom_token(c.line), c.token) << c.line;
  }
}

TEST(StderrTail, TheFiftyFirstLinePushesOutTheFirst) {
  SidecarState state;
  for (int i = 1; i <= 51; ++i) {
    push_stderr_line(state, "line " + std::to_string(i));
  }
  ASSERT_EQ(state.stderr_tail.size(), 50u);
  EXPECT_EQ(state.stderr_tail.front(), "line 2");
  EXPECT_EQ(state.stderr_tail.back(), "line 51");
}

TEST(CrashWindow, ThreeRestartsThenTheFourthGivesUp) {
  SidecarState state;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  const auto first = record_crash(state, t0);
  const auto second = record_crash(state, t0 + 10s);
  const auto third = record_crash(state, t0 + 20s);
  const auto fourth = record_crash(state, t0 + 30s);
  EXPECT_EQ(first.strikes, 1u);
  EXPECT_TRUE(first.within_limit);
  EXPECT_EQ(second.strikes, 2u);
  EXPECT_TRUE(second.within_limit);
  EXPECT_EQ(third.strikes, 3u);
  EXPECT_TRUE(third.within_limit);
  EXPECT_EQ(fourth.strikes, 4u);
  EXPECT_FALSE(fourth.within_limit);
}

TEST(CrashWindow, CrashesFiftySecondsApartNeverReachTheLimit) {
  SidecarState state;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(record_crash(state, t0).strikes, 1u);
  EXPECT_EQ(record_crash(state, t0 + 50s).strikes, 2u);
  // The window began 100 s back: a new one starts.
  const auto third = record_crash(state, t0 + 100s);
  EXPECT_EQ(third.strikes, 1u);
  EXPECT_TRUE(third.within_limit);
  // Crashes from t0+150 s to t0+450 s keep the 50 s spacing, and each stays within the limit
  // because no window ever collects a fourth crash.
  for (int i = 3; i < 10; ++i) {
    EXPECT_TRUE(record_crash(state, t0 + i * 50s).within_limit);
  }
}

TEST(CrashWindow, AQuietMinuteStartsAfresh) {
  SidecarState state;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  record_crash(state, t0);
  record_crash(state, t0 + 1s);
  record_crash(state, t0 + 2s);
  // 63 s after the first crash lies past the window that began at t0, so the count starts over at
  // 1 and the window start moves to this crash.
  const auto later = record_crash(state, t0 + 63s);
  EXPECT_EQ(later.strikes, 1u);
  EXPECT_EQ(state.crash_window_start, t0 + 63s);
}

TEST(FormatOptional, WritesSomeOrNone) {
  EXPECT_EQ(format_optional(3), "Some(3)");
  EXPECT_EQ(format_optional(std::nullopt), "None");
}

}  // namespace
}  // namespace orrery::sidecar
