#include "common/json_text.hpp"

#include <gtest/gtest.h>

namespace orrery {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonText, RefusesDeepNestingAndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":"c"}]})", std::nullopt},
      {nested(64), std::nullopt},
      {nested(65), "nested deeper than 64 levels"},
      {nested(100'000), "nested deeper than 64 levels"},
      {R"({"a":)" + std::string(70, '{'), "nested deeper than 64 levels"},
      // Brackets inside strings, escaped quotes included, are text.
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])",
       std::nullopt},
      {"[\"\\\"" + std::string(70, '[') + "\"]", std::nullopt},
      {"{\"theme\":\"caf\xE9\"}", "not valid UTF-8"},
      {"{\"a\":\"\xC0\xAF\"}", "not valid UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "not valid UTF-8"},
      {"{\"a\":\"caf\xC3\xA9\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(json_text_problem(c.text), c.problem);
  }
}

TEST(JsonText, ParsesOnlyWhatPassesTheRule) {
  const auto ok = parse_json_text(R"({"a":[1,2]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("a").size(), 2u);
  const auto deep = parse_json_text(nested(100'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 64 levels");
  const auto broken = parse_json_text(R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "not valid JSON");
  EXPECT_EQ(parse_json_text("[[1]]", 1).error(), "nested deeper than 1 levels");
}

}  // namespace
}  // namespace orrery
