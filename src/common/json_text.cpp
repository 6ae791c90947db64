/*
 * Checks untrusted JSON text in one flat pass (valid UTF-8, then bracket depth outside strings)
 * before parsing, so text nested past the cap is refused without recursion, and then parses it
 * without exceptions.
 */
#include "common/json_text.hpp"

#include <fmt/core.h>

#include "platform/env.hpp"

namespace orrery {

std::optional<std::string> json_text_problem(std::string_view text, int max_depth) {
  if (!platform::is_valid_utf8(text)) {
    return "not valid UTF-8";
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside strings do not count; a backslash marks the next byte as escaped, so an
    // escaped quote does not end the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[[" fails at its third bracket.
        if (++depth > max_depth) {
          return fmt::format("nested deeper than {} levels", max_depth);
        }
        break;
      case ']':
      case '}':
        // Unbalanced text is the parser's to refuse.
        depth = depth > 0 ? depth - 1 : 0;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Result<nlohmann::json> parse_json_text(std::string_view text, int max_depth) {
  if (auto problem = json_text_problem(text, max_depth)) {
    return fail(std::move(*problem));
  }
  // The third argument turns off exceptions, so bad syntax comes back as a discarded value.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    return fail("not valid JSON");
  }
  return document;
}

}  // namespace orrery
