/*
 * Tests DeepLinks, which checks a process's arguments for a link of its registered schemes,
 * records it as current and passes it to on_open_url listeners. The parameter table pairs argument
 * lists with the link that should be recorded, or none. The log tests capture output to check that
 * a taken link is logged without its query or fragment, with invalid bytes and direction controls
 * escaped, while current() keeps the raw bytes. The last test passes a second instance's argv to
 * on_second_instance on a HeadlessApp's main thread.
 */
#include "framework/plugins/deep_link.hpp"

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "lib.hpp"
#include "support/log_capture.hpp"

namespace orrery::framework::plugins {
namespace {

// An empty `recorded` means the arguments must be refused: handle_args returns false, current()
// stays empty and no listener runs.
struct LinkCase {
  std::vector<std::string> args;
  std::optional<std::string> recorded;
};

class DeepLinkArgs : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkArgs, OnlyOneLinkOfTheSchemeIsRecorded) {
  const auto& c = GetParam();
  DeepLinks links({"orrery"});
  std::vector<std::string> heard;
  links.on_open_url([&heard](const std::string& url) { heard.push_back(url); });
  // handle_args' result, current() and the listener's count must all agree with the table row.
  EXPECT_EQ(links.handle_args(c.args), c.recorded.has_value());
  EXPECT_EQ(links.current(), c.recorded);
  EXPECT_EQ(heard.size(), c.recorded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepLinkArgs,
    ::testing::Values(LinkCase{{"prog", "orrery://anything"}, "orrery://anything"},
                      LinkCase{{"prog", "ORRERY://open/x?y=1"}, "ORRERY://open/x?y=1"},
                      LinkCase{{"prog"}, std::nullopt},
                      LinkCase{{"prog", "orrery://a", "orrery://b"}, std::nullopt},
                      LinkCase{{"prog", "--minimized"}, std::nullopt},
                      LinkCase{{"prog", "https://example.com"}, std::nullopt},
                      LinkCase{{"prog", "orrery:"}, std::nullopt},
                      LinkCase{{"prog", "orrery://with space"}, std::nullopt},
                      LinkCase{{"prog", "/home/u/orrery://x"}, std::nullopt}));

TEST(DeepLinkLog, ATakenLinkIsLoggedWithoutItsQueryOrFragment) {
  const test::LogCapture log;
  DeepLinks links({"orrery"});
  ASSERT_TRUE(links.handle_args({"prog", "orrery://auth/callback?code=s3cret#frag"}));
  ASSERT_TRUE(links.handle_args({"prog", "orrery://open/plain"}));
  ASSERT_FALSE(links.handle_args({"prog", "https://example.com/?q=ignored"}));
  // The query and fragment are replaced by "?…" in the log line.
  EXPECT_TRUE(log.contains("deep link received: orrery://auth/callback?…")) << log.text();
  // A link with no query is logged whole, ending at the line break.
  EXPECT_TRUE(log.contains("deep link received: orrery://open/plain\n")) << log.text();
  EXPECT_FALSE(log.contains("s3cret")) << log.text();
  EXPECT_FALSE(log.contains("frag")) << log.text();
  // A refused link is not logged at all.
  EXPECT_FALSE(log.contains("example.com")) << log.text();
}

TEST(DeepLinkLog, InvalidBytesAndDirectionControlsAreLoggedEscaped) {
  struct Case {
    std::string link;
    std::string logged;
  };
  const Case cases[] = {
      {"orrery://open/\xff\xfe", "orrery://open/\\xFF\\xFE"},
      // A truncated sequence and a lone continuation byte.
      {"orrery://open/\xe2\x80/\x80", "orrery://open/\\xE2\\x80/\\x80"},
      // Right-to-left override, isolates, marks: each would reorder what the log shows.
      {"orrery://open/\u202egnp.exe", "orrery://open/\\u{202E}gnp.exe"},
      {"orrery://\u2066a\u2069\u200f\u061c", "orrery://\\u{2066}a\\u{2069}\\u{200F}\\u{061C}"},
      // C1 controls and line separators would break or fake a line.
      {"orrery://a\u0085b\u2028c", "orrery://a\\u{0085}b\\u{2028}c"},
      // A backslash is doubled, so an escape in the log is always one of ours.
      {"orrery://a\\xFF", "orrery://a\\\\xFF"},
      // Ordinary text outside ASCII stays readable.
      {"orrery://open/\u00e9t\u00e9", "orrery://open/\u00e9t\u00e9"},
  };
  // A fresh capture and DeepLinks for each case, so each log holds only that case's line.
  for (const auto& c : cases) {
    const test::LogCapture log;
    DeepLinks links({"orrery"});
    ASSERT_TRUE(links.handle_args({"prog", c.link})) << c.logged;
    EXPECT_TRUE(log.contains("deep link received: " + c.logged + "\n")) << log.text();
    // The link itself is handed on as it came.
    EXPECT_EQ(links.current(), c.link);
  }
}

TEST(SecondInstance, HandsTheLinkToTheDeepLinkRecord) {
  HeadlessApp app;
  auto links = std::make_shared<DeepLinks>(std::vector<std::string>{"orrery"});
  app.handle().manage(links);
  app.call_on_main([&] {
    // The second instance's argv starts with its executable path; "/" is passed alongside it.
    on_second_instance(app.handle(), {"/usr/bin/orrery-desktop", "orrery://x"}, "/");
  });
  EXPECT_EQ(links->current(), "orrery://x");
  // A second instance without a link leaves the earlier record in place.
  app.call_on_main([&] { on_second_instance(app.handle(), {"/usr/bin/orrery-desktop"}, "/"); });
  EXPECT_EQ(links->current(), "orrery://x");
}

}  // namespace
}  // namespace orrery::framework::plugins
