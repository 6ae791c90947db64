/*
 * Accepts a URL for the system opener only when it has no control bytes and begins, in any letter
 * case, with an https, http or mailto prefix followed by more text.
 */
#include "framework/link_policy.hpp"

#include <array>
#include <cctype>

namespace orrery::framework {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so each prefix must already be written in lowercase.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_external_link(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  constexpr std::array<std::string_view, 3> schemes = {"https://", "http://", "mailto:"};
  for (const auto scheme : schemes) {
    if (starts_with_ignoring_case(url, scheme) && url.size() > scheme.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace orrery::framework
