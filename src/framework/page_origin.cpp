/*
 * Reduces addresses to origins and matches them against the origins a window's grants name.
 * url_origin parses scheme, authority, host and port strictly and returns empty for anything it
 * does not accept, so an empty origin never matches. origins_on_port binds the grant tables'
 * portless origins to this run's remote port. page_granted and address_after_move then compare a
 * page's origin against that bound list.
 */
#include "framework/page_origin.hpp"

#include <algorithm>
#include <cctype>

#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"

namespace orrery::framework {
namespace {

// Each byte goes to tolower through unsigned char, so bytes above 127 are passed as valid values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A scheme starts with a letter, then holds only letters, digits, '+', '-' or '.'.
bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
         });
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The port a scheme's addresses leave out.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") {
    return "80";
  }
  if (scheme == "https") {
    return "443";
  }
  return {};
}

}  // namespace

std::string url_origin(std::string_view url) {
  // Any space, control character or DEL anywhere in the address rejects it.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; })) {
    return {};
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !valid_scheme(url.substr(0, scheme_end))) {
    return {};
  }
  const auto scheme = lower(url.substr(0, scheme_end));
  const auto rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?', '#' or backslash.
  const auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // An address with user information is refused outright rather than stripped.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return {};
  }
  auto host = authority;
  std::string_view port;
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    port = authority.substr(colon + 1);
    // As the engine writes them: decimal, no leading zero, at most 65535.
    if (!digits(port) || port.size() > 5 || (port.size() > 1 && port.front() == '0') ||
        (port.size() == 5 && port > "65535")) {
      return {};
    }
    host = authority.substr(0, colon);
  }
  if (host.empty()) {
    return {};
  }
  auto origin = scheme + "://" + lower(host);
  if (!port.empty() && port != default_port(scheme)) {
    origin += ":";
    origin += port;
  }
  return origin;
}

bool origin_granted(const std::vector<std::string>& origins, std::string_view url) {
  const auto origin = url_origin(url);
  // Exact string match, so the entries must already be in url_origin's form.
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

std::vector<std::string> origins_on_port(const std::vector<std::string>& origins,
                                         std::optional<std::uint16_t> remote_port) {
  std::vector<std::string> bound;
  for (const auto& origin : origins) {
    if (origin == app_origin) {
      bound.push_back(origin);
    } else if (remote_port) {
      if (auto with_port = url_origin(origin + ":" + std::to_string(*remote_port) + "/");
          !with_port.empty()) {
        bound.push_back(std::move(with_port));
      }
    }
  }
  return bound;
}

std::string without_port(std::string_view origin) {
  const auto host_start = origin.find("://");
  const auto colon = origin.rfind(':');
  if (host_start == std::string_view::npos || colon <= host_start ||
      origin.find(']', colon) != std::string_view::npos) {
    return std::string(origin);
  }
  return std::string(origin.substr(0, colon));
}

std::vector<std::string> granted_origins_now(const AppCore& core, std::string_view label) {
  // Without a grant callback installed, no origin holds grants.
  if (!core.granted_origins) {
    return {};
  }
  return origins_on_port(core.granted_origins(label), core.remote_port);
}

std::string address_after_move(const std::vector<std::string>& origins,
                               std::optional<std::uint16_t> remote_port, const std::string& url) {
  const auto origin = url_origin(url);
  // An address without an origin, with no remote port, or already on a bound origin stays as it
  // is.
  if (origin.empty() || !remote_port ||
      origin_granted(origins_on_port(origins, remote_port), url)) {
    return url;
  }
  const auto host = without_port(origin);
  const bool remote = host != origin && host != app_origin &&
                      std::find(origins.begin(), origins.end(), host) != origins.end();
  return remote ? host + ":" + std::to_string(*remote_port) + "/" : url;
}

bool page_granted(const AppCore& core, std::string_view label, std::string_view url) {
  return origin_granted(granted_origins_now(core, label), url);
}

}  // namespace orrery::framework
