#include "framework/page_origin.hpp"

#include <gtest/gtest.h>

namespace orrery::framework {
namespace {

TEST(UrlOrigin, AnAddressBelongsToItsSchemeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loom://localhost/index.html", "loom://localhost"},
      {"http://127.0.0.1:4312/skills?x=1", "http://127.0.0.1:4312"},
      {"HTTP://LocalHost:4312", "http://localhost:4312"},
      {"http://localhost:80/", "http://localhost"},
      {"https://example.org:443/", "https://example.org"},
      {"https://example.org:80/", "https://example.org:80"},
      {"http://127.0.0.2:4312/", "http://127.0.0.2:4312"},
      {"http://[::1]:4312/", "http://[::1]:4312"},
      {"https://example.org#frag", "https://example.org"},
      {"http://127.0.0.1@127.0.0.2/", ""},
      {"http://127.0.0.1:80x/", ""},
      {"http://127.0.0.1:04312/", ""},
      {"http://127.0.0.1:65536/", ""},
      {"http://127.0.0.1:123456/", ""},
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

// The tables name hosts for any port; a run trusts one port of them: its runtime's.
TEST(UrlOrigin, RemoteGrantsHoldOnTheRuntimesPortUnderBothHostNamesOnly) {
  const std::vector<std::string> table = {"loom://localhost", "http://127.0.0.1",
                                          "http://localhost"};
  const auto ours = origins_on_port(table, 4312);
  EXPECT_EQ(ours, (std::vector<std::string>{"loom://localhost", "http://127.0.0.1:4312",
                                            "http://localhost:4312"}));
  EXPECT_EQ(origins_on_port(table, std::nullopt), std::vector<std::string>{"loom://localhost"});
  EXPECT_EQ(origins_on_port(table, 80),
            (std::vector<std::string>{"loom://localhost", "http://127.0.0.1", "http://localhost"}));

  const std::vector<std::pair<std::string, bool>> pages = {
      {"loom://localhost/preferences.html", true},
      {"http://127.0.0.1:4312/", true},
      {"http://localhost:4312/skills#x", true},
      // The engine writes host names in lower case before we see them; the rule agrees.
      {"http://LOCALHOST:4312/", true},
      {"http://127.0.0.1:4313/", false},
      {"http://localhost:4313/", false},
      {"http://LOCALHOST:4313/", false},
      {"http://127.0.0.1/", false},
      {"http://0x7f.1:4312/", false},
      {"http://127.1:4312/", false},
      {"http://localhost.:4312/", false},
      {"http://[::1]:4312/", false},
      {"https://127.0.0.1:4312/", false},
      {"http://127.0.0.2:4312/", false},
      {"http://127.0.0.1:4312@127.0.0.2/", false},
      {"loom://localhost.example.org/", false},
      {"data:text/html,x", false},
  };
  for (const auto& [url, granted] : pages) {
    SCOPED_TRACE(url);
    EXPECT_EQ(origin_granted(ours, url), granted);
  }
  // After a restart onto another port the old one is an outside page.
  const auto moved = origins_on_port(table, 5100);
  EXPECT_FALSE(origin_granted(moved, "http://127.0.0.1:4312/"));
  EXPECT_TRUE(origin_granted(moved, "http://localhost:5100/"));
  EXPECT_FALSE(origin_granted({}, "loom://localhost/"));
}

// A reload after the runtime moved goes to its new port; every other address stays.
TEST(UrlOrigin, APageLeftOnTheRuntimesOldPortIsNowAtTheRootOfTheNewOne) {
  const std::vector<std::string> table = {"loom://localhost", "http://127.0.0.1",
                                          "http://localhost"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:4312/skills?x=1#y", "http://127.0.0.1:5100/"},
      {"http://localhost:4312/", "http://localhost:5100/"},
      {"http://127.0.0.1:5100/skills", "http://127.0.0.1:5100/skills"},
      {"loom://localhost/index.html", "loom://localhost/index.html"},
      {"data:text/html,failed", "data:text/html,failed"},
      {"http://127.0.0.2:4312/picked", "http://127.0.0.2:4312/picked"},
      {"https://127.0.0.1:4312/", "https://127.0.0.1:4312/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1:4312@127.0.0.2/", "http://127.0.0.1:4312@127.0.0.2/"},
      {"about:blank", "about:blank"},
  };
  for (const auto& [url, now] : cases) {
    EXPECT_EQ(address_after_move(table, 5100, url), now) << url;
  }
  // With no runtime of ours, nothing moves.
  EXPECT_EQ(address_after_move(table, std::nullopt, "http://127.0.0.1:4312/"),
            "http://127.0.0.1:4312/");
}

TEST(UrlOrigin, ScriptAddressListsTakeTheOriginWithoutItsPort) {
  EXPECT_EQ(without_port("http://127.0.0.1:4312"), "http://127.0.0.1");
  EXPECT_EQ(without_port("http://[::1]:4312"), "http://[::1]");
  EXPECT_EQ(without_port("http://[::1]"), "http://[::1]");
  EXPECT_EQ(without_port("loom://localhost"), "loom://localhost");
}

}  // namespace
}  // namespace orrery::framework
