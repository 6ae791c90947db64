#include "framework/page_boundary/link_policy.hpp"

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

// Mail links from pages may fill in the usual header fields only: any other field (an attachment
// above all), however it is spelled, encoded or smuggled into a value, refuses the link.
TEST(LinkPolicy, MailLinksCarryOnlyKnownHeaderFields) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:a@example.com?subject=Hi&body=Line%0Atwo", true},
      {"MailTo:a@example.com?To=b@example.com&CC=c@example.com&bcc=d@example.com", true},
      {"mailto:?to=a@example.com&subject=1%2B1%3D2", true},
      {"mailto:a@example.com?subject=Hello,%20world", true},
      {"mailto:a@example.com?body=see%20a%3Db%20there", true},
      {"mailto:a@example.com?subject=x&", true},
      {"mailto:a@example.com?attach=~/.ssh/id_rsa", false},
      {"mailto:a@example.com?subject=x&attachment=/etc/passwd", false},
      {"mailto:a@example.com?ATTACH=/etc/passwd", false},
      {"mailto:a@example.com?%61ttach=/etc/passwd", false},
      {"mailto:a@example.com?%2561ttach=/etc/passwd", false},
      {"mailto:a@example.com?subject=x%26attach%3D/etc/passwd", false},
      {"mailto:a@example.com?subject=x%2526attach%253D/etc/passwd", false},
      {"mailto:a@example.com%3Fattach%3D/etc/passwd", false},
      {"mailto:a@example.com?subject=x',attachment='/etc/passwd", false},
      {"mailto:a@example.com?body=x;attach=/etc/passwd", false},
      {"mailto:a@example.com?in-reply-to=%3Cid%3E", false},
      {"mailto:a@example.com?x-unknown=1", false},
      {"mailto:a@example.com?attach", false},
      {"mailto:", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_external_link(url), allowed);
  }
}

}  // namespace
}  // namespace orrery::framework
