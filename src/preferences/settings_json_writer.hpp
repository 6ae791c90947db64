#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "preferences/settings.hpp"

namespace orrery::preferences {

// The exact text of the settings file: two-space indentation, members in file order, LF line
// ends and no line break after the closing brace.
std::string settings_file_text(const Settings& settings);

// One JSON value in the same layout, as it appears at `level` levels of nesting: object members
// in ascending byte order of their keys, arrays one element per line, integers exact, other
// numbers in their shortest round-trip form.
void append_json(std::string& out, const nlohmann::json& value, int level);

// A JSON string literal with only the escapes JSON requires.
void append_json_string(std::string& out, std::string_view text);

// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace orrery::preferences
