#include "preferences/updater_label.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

#include "common/http_client.hpp"
#include "preferences/updater_version.hpp"

namespace orrery::preferences {
namespace {

// One character of the label: an ASCII byte, or a whole non-ASCII sequence (an invalid byte on
// its own).
struct Unit {
  std::size_t begin = 0;
  std::size_t end = 0;
  char ascii = 0;  // 0 for a non-ASCII unit
};

std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      units.push_back({at, at + 1, text[at]});
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    if (byte >= 0xC0) {
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
      }
    }
    units.push_back({at, end, 0});
    at = end;
  }
  return units;
}

bool is_digit(const Unit& u) {
  return u.ascii >= '0' && u.ascii <= '9';
}
bool is_other(const Unit& u) {
  return u.ascii == 0;
}
// A non-ASCII character may be a digit or a dot of another script, or hide between two
// digits; it is never told apart from them, so it counts as both.
bool may_be_digit(const Unit& u) {
  return is_digit(u) || is_other(u);
}
bool may_be_dot(const Unit& u) {
  return u.ascii == '.' || is_other(u);
}
bool in_number(const Unit& u) {
  return may_be_digit(u) || u.ascii == '.';
}
bool in_suffix(const Unit& u) {
  const char c = u.ascii;
  return is_other(u) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' || c == '_';
}

// The version-shaped tokens of a label. A token grows from a run of digits, dots and non-ASCII
// characters in which a dot (or a non-ASCII character) stands between two digits (or non-ASCII
// characters): "1.0.69", ".1.0.50" of "v.1.0.50", "１.０.６９". Whatever is glued to its end
// (letters, digits, "-", "+", "_", ".", non-ASCII) belongs to it, so "1.0.69-rc1", "1.0.69.1",
// "1.0.690" and "1.0.69\u00a0x" are tokens of their own, and ASCII dots at its ends are dropped.
// Any other neighbour ends it: blanks, "@/=()\":" and the like, so "release-1.0.50" and
// "version:1.0.50" name 1.0.50. A number without a dot ("timestamp:1700000000", "x86_64",
// "2026-12-01") is no version; a file name with one ("file:orrery-desktop-1.0.69") is.
std::vector<std::string_view> version_tokens(std::string_view label) {
  const auto units = units_of(label);
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < units.size()) {
    if (!in_number(units[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < units.size() && in_number(units[end])) {
      ++end;
    }
    bool shaped = false;
    for (std::size_t k = i + 1; k + 1 < end; ++k) {
      shaped = shaped ||
               (may_be_dot(units[k]) && may_be_digit(units[k - 1]) && may_be_digit(units[k + 1]));
    }
    if (!shaped) {
      i = end;
      continue;
    }
    while (end < units.size() && in_suffix(units[end])) {
      ++end;
    }
    std::size_t first = i;
    std::size_t last = end;
    while (units[first].ascii == '.') {
      ++first;
    }
    while (units[last - 1].ascii == '.') {
      --last;
    }
    tokens.push_back(label.substr(units[first].begin, units[last - 1].end - units[first].begin));
    i = end;
  }
  return tokens;
}

}  // namespace

Result<void> check_signed_label(std::string_view label, std::string_view offered) {
  const auto tokens = version_tokens(label);
  if (tokens.empty()) {
    return fail("signature: the package's signed label names no version");
  }
  for (const std::string_view token : tokens) {
    if (token != offered) {
      return fail(
          fmt::format("signature: the package is signed as version {}, but the manifest offers {}",
                      http::printable_excerpt(token, max_version_length), offered));
    }
  }
  return {};
}

}  // namespace orrery::preferences
