/*
 * Checks is_external_link against a table: http and https links with a host and mailto links pass,
 * whatever the scheme's case; other schemes, bare paths, empty input, and links holding a line
 * break or an embedded NUL are refused.
 */
#include "framework/link_policy.hpp"

#include <gtest/gtest.h>

namespace orrery::framework {
namespace {

TEST(LinkPolicy, OnlyWebAndMailLinksGoToTheOpener) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/a?b=c", true},
      {"http://127.0.0.1:3000/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"loom://localhost/index.html", false},
      {"/home/user/file", false},
      {"", false},
      {"https://example.com/\nsecond-line", false},
      {std::string("https://example.com/\0x", 22), false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_external_link(url), allowed);
  }
}

}  // namespace
}  // namespace orrery::framework
