#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orrery {

// No file or body the shell reads nests deeper; deeper text is unparseable, so neither the
// parser nor any recursive copy or writer after it can run out of stack.
inline constexpr int json_depth_cap = 64;

// Why `text` may not be handed to the JSON parser (not UTF-8, nested deeper than `max_depth`),
// or nothing when it may. Runs in one pass without recursion.
std::optional<std::string> json_text_problem(std::string_view text, int max_depth = json_depth_cap);

// The one reading of untrusted JSON text: json_text_problem first, then a parse that throws
// nothing. Gives the reason on failure.
Result<nlohmann::json> parse_json_text(std::string_view text, int max_depth = json_depth_cap);

}  // namespace orrery
