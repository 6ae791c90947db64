/*
 * Renders settings and arbitrary JSON values as text in one fixed layout. settings_file_text
 * writes version, then the five sections in a fixed order, then the extra members, each through
 * append_members. append_json recurses through nested values with the same two-space indentation.
 * Every string passes through to_valid_utf8 and then minimal escaping. Numbers go through
 * append_number, so integers stay exact and floating values read back as floating values.
 */
#include "preferences/settings_json_writer.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace orrery::preferences {
namespace {

using nlohmann::json;
using Members = std::vector<std::pair<std::string_view, json>>;

// Two spaces per level, so level 2 gives four spaces.
void indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Unsigned is tested first because is_number_integer is also true for unsigned values, and only
// this branch prints the full range up to 18446744073709551615.
void append_number(std::string& out, const json& value) {
  if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
    return;
  }
  if (value.is_number_integer()) {
    out += std::to_string(value.get<std::int64_t>());
    return;
  }
  const double number = value.get<double>();
  if (!std::isfinite(number)) {
    // JSON has no form for these.
    out += "null";
    return;
  }
  char buffer[32];
  // Without a format argument, to_chars gives the shortest text that reads back to the same
  // double; 32 bytes is more than any double needs.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // Keep a fractional number fractional, so that it reads back as one.
    if (text.find('.') == std::string_view::npos) {
      // to_chars prints 3.0 as "3", which is written here as "3.0".
      out += ".0";
    }
    return;
  }
  // The shortest digits come with a signed two-digit exponent ("1e+300", "2.5e-08"); the
  // shortest text has neither the plus sign nor the leading zeros.
  out += text.substr(0, e + 1);
  auto exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out += '-';
  }
  // The sign and leading zeros are skipped, so "2.5e-08" becomes "2.5e-8" and "1e+300" becomes
  // "1e300"; an exponent made only of zeros is written as "0".
  const auto digits = exponent.find_first_not_of("+-0");
  out += digits == std::string_view::npos ? std::string_view("0") : exponent.substr(digits);
}

// Members are written in the vector's order, which keeps the file order for the section lists. The
// opening brace stays on the current line, members go one level deeper, and the closing brace
// returns to level. Empty objects are handled by append_json before this is reached.
void append_members(std::string& out, const Members& members, int level) {
  out += "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) {
      out += ",\n";
    }
    first = false;
    indent(out, level + 1);
    append_json_string(out, key);
    out += ": ";
    append_json(out, value, level + 1);
  }
  out += '\n';
  indent(out, level);
  out += '}';
}

// Tries lengths 1 to 4 and returns the first prefix at `at` that platform::is_valid_utf8 accepts;
// 0 means no valid sequence starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
    if (platform::is_valid_utf8(bytes.substr(at, length))) {
      return length;
    }
  }
  return 0;
}

}  // namespace

// Valid input, the usual case, is copied once after a single check. Otherwise each byte that
// starts no valid sequence becomes its own U+FFFD, so "a\xFFb" becomes a, U+FFFD, b.
std::string to_valid_utf8(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const auto length = utf8_sequence_length(bytes, i); length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // The three-byte UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string valid = to_valid_utf8(text);
  out += '"';
  // Bytes from 0x80 up pass through unescaped, because the text is valid UTF-8 at this point.
  for (const char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json(std::string& out, const json& value, int level) {
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // The library keeps object members in a std::map of std::string, whose comparison is
      // bytewise (unsigned), so iteration order is ascending byte order.
      Members members;
      // The members are copied into a vector so that append_members serves both the library's
      // sorted objects and the fixed-order section lists.
      for (const auto& [key, member] : value.items()) {
        members.emplace_back(key, member);
      }
      append_members(out, members, level);
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) {
          out += ",\n";
        }
        first = false;
        indent(out, level + 1);
        append_json(out, element, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      append_number(out, value);
      return;
    case json::value_t::null:
    // Binary and discarded values have no JSON text and are written as null, like non-finite
    // numbers.
    case json::value_t::binary:
    case json::value_t::discarded:
      out += "null";
      return;
  }
}

// The members are listed in the same order and under the same keys as the tables in settings.cpp,
// so deserialize_settings reads back exactly what is written. Extra members follow the sections in
// unordered_map iteration order, which the standard leaves unspecified.
std::string settings_file_text(const Settings& s) {
  const Members general{
      {"theme", s.general.theme},
      {"language", s.general.language},
      {"launch_at_login", s.general.launch_at_login},
      {"default_project_folder", optional_text(s.general.default_project_folder)},
  };
  const Members updates{
      {"channel", s.updates.channel},
      {"auto_check", s.updates.auto_check},
      {"skipped_version", optional_text(s.updates.skipped_version)},
      {"last_checked_at", optional_text(s.updates.last_checked_at)},
  };
  const Members privacy{
      {"telemetry_enabled", s.privacy.telemetry_enabled},
      {"crash_reporting_enabled", s.privacy.crash_reporting_enabled},
  };
  const Members advanced{{"log_level", s.advanced.log_level}};
  const Members loom{{"lifecycleDefault", s.loom.lifecycle_default}};
  const std::pair<std::string_view, const Members*> sections[] = {
      {"general", &general},   {"updates", &updates}, {"privacy", &privacy},
      {"advanced", &advanced}, {"loom", &loom},
  };

  std::string out = "{\n";
  indent(out, 1);
  // Version is an integer, so it is written directly without going through number formatting.
  out += "\"version\": " + std::to_string(s.version);
  for (const auto& [key, members] : sections) {
    out += ",\n";
    indent(out, 1);
    append_json_string(out, key);
    out += ": ";
    append_members(out, *members, 1);
  }
  for (const auto& [key, value] : s.extra) {
    out += ",\n";
    indent(out, 1);
    append_json_string(out, key);
    out += ": ";
    append_json(out, value, 1);
  }
  out += "\n}";
  return out;
}

}  // namespace orrery::preferences
