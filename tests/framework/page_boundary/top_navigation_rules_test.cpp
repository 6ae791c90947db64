#include "framework/page_boundary/top_navigation_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

namespace orrery::framework {
namespace {

using json = nlohmann::json;

// Whether the rules let a top-level document at `url` load, reading their filters as the engine
// does: case-insensitive, only rules for any or for document resources, the last matching
// "ignore" undoing the block.
bool lets_in(const json& rules, const std::string& url, const std::string& type = "document") {
  bool blocked = false;
  for (const auto& rule : rules) {
    const auto& types = rule["trigger"].value("resource-type", json::array());
    if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) {
      continue;
    }
    const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(),
                            std::regex::ECMAScript | std::regex::icase);
    if (std::regex_search(url, filter)) {
      blocked = rule["action"]["type"] == "block";
    }
  }
  return !blocked;
}

TEST(TopNavigationRules, BlockEveryTopLevelWebDocumentButTheAllowedOrigins) {
  const auto rules = json::parse(top_navigation_rules(
      {"loom://localhost", "http://127.0.0.1", "http://localhost:5173", "https://a-b.example"}));
  ASSERT_EQ(rules.size(), 5u) << rules.dump();
  // The block concerns documents of the top frame only: framed pages still load.
  EXPECT_EQ(rules[0]["trigger"]["resource-type"], json::array({"document"}));
  EXPECT_EQ(rules[0]["trigger"]["load-context"], json::array({"top-frame"}));

  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:4000/", true},
      {"http://127.0.0.1/index.html?x#y", true},
      {"HTTP://127.0.0.1:4000/", true},
      {"http://localhost:5173/app", true},
      {"https://a-b.example/", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.12:4000/", false},
      {"http://127a0a0a1:4000/", false},
      {"https://127.0.0.1:4000/", false},
      {"http://localhost:5174/", false},
      {"http://localhost:51730/", false},
      {"http://127.0.0.2:4000/", false},
      {"https://example.org/", false},
      // Other schemes are not the rules' to judge.
      {"data:text/html,x", true},
      {"loom://localhost/index.html", true},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(lets_in(rules, url), allowed);
    // No ping leaves, to any address, the allowed origins' included.
    EXPECT_FALSE(lets_in(rules, url, "ping"));
  }
}

TEST(TopNavigationRules, WithoutWebOriginsEveryWebAddressIsBlocked) {
  const auto rules = json::parse(top_navigation_rules({"loom://localhost"}));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_FALSE(lets_in(rules, "http://127.0.0.1:4000/"));
  EXPECT_FALSE(lets_in(rules, "https://example.org/"));
  EXPECT_TRUE(lets_in(rules, "loom://localhost/preferences.html"));
}

}  // namespace
}  // namespace orrery::framework
