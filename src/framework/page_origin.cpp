#include "framework/page_origin.hpp"

#include <algorithm>
#include <cctype>

namespace orrery::framework {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
         });
}

}  // namespace

std::string url_origin(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; })) {
    return {};
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !valid_scheme(url.substr(0, scheme_end))) {
    return {};
  }
  const auto rest = url.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return {};
  }
  auto host = authority;
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return {};
    }
    host = authority.substr(0, colon);
  }
  if (host.empty()) {
    return {};
  }
  return lower(url.substr(0, scheme_end)) + "://" + lower(host);
}

bool origin_granted(const std::vector<std::string>& origins, std::string_view url) {
  const auto origin = url_origin(url);
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

}  // namespace orrery::framework
