#include "framework/page_origin.hpp"

#include <gtest/gtest.h>

namespace orrery::framework {
namespace {

TEST(UrlOrigin, AnAddressBelongsToItsSchemeAndHostWhateverThePort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loom://localhost/index.html", "loom://localhost"},
      {"http://127.0.0.1:4312/skills?x=1", "http://127.0.0.1"},
      {"HTTP://LocalHost:80", "http://localhost"},
      {"http://127.0.0.2:4312/", "http://127.0.0.2"},
      {"https://example.org#frag", "https://example.org"},
      {"http://127.0.0.1@127.0.0.2/", ""},
      {"http://127.0.0.1:80x/", ""},
      {"http:///path", ""},
      {"data:text/html,<b>x</b>", ""},
      {"about:blank", ""},
      {"mailto:someone@example.org", ""},
      {"http://127.0.0.1\n/", ""},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_origin(url), origin);
  }
}

TEST(UrlOrigin, OnlyTheListedOriginsAreGranted) {
  const std::vector<std::string> origins = {"loom://localhost", "http://127.0.0.1"};
  EXPECT_TRUE(origin_granted(origins, "loom://localhost/preferences.html"));
  EXPECT_TRUE(origin_granted(origins, "http://127.0.0.1:5000/"));
  EXPECT_FALSE(origin_granted(origins, "http://127.0.0.2:5000/"));
  EXPECT_FALSE(origin_granted(origins, "https://127.0.0.1/"));
  EXPECT_FALSE(origin_granted(origins, "loom://localhost.example.org/"));
  EXPECT_FALSE(origin_granted(origins, "http://127.0.0.1@example.org/"));
  EXPECT_FALSE(origin_granted({}, "loom://localhost/"));
}

}  // namespace
}  // namespace orrery::framework
