#include "framework/page_boundary/navigation_road.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "framework/app_scheme.hpp"

namespace orrery::framework {
namespace {

// The scheme of `url` in lower case; empty when it has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {};
  }
  std::string scheme(url.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
      })) {
    return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

NavigationRoad navigation_road(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https") {
    return NavigationRoad::web;
  }
  if (scheme == "mailto") {
    return NavigationRoad::mail;
  }
  // As the engine writes a frame's srcdoc document: exactly this, nothing after it.
  if (url == "about:srcdoc") {
    return NavigationRoad::frame_document;
  }
  constexpr std::array<std::string_view, 2> answered = {"data", "blob"};
  if (scheme == app_scheme ||
      std::find(answered.begin(), answered.end(), scheme) != answered.end()) {
    return NavigationRoad::checked_at_response;
  }
  return NavigationRoad::shell_only;
}

}  // namespace orrery::framework
