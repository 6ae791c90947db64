#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace orrery::process_discovery {

// A whole decimal number in `T`'s range with an optional leading "+" (and "-" where
// `allow_minus`); anything else, an empty text included, is no number.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return negative ? static_cast<T>(-value) : value;
}

}  // namespace orrery::process_discovery
