#pragma once

#include <string>
#include <string_view>

namespace orrery::framework {

// The application's own scheme, which serves the embedded pages to every window.
inline constexpr std::string_view app_scheme = "loom";
inline constexpr std::string_view app_origin = "loom://localhost";

// The address of an embedded page, e.g. app_url("lifecycle.html?mode=instances").
inline std::string app_url(std::string_view path) {
  std::string url(app_origin);
  url += '/';
  url += path;
  return url;
}

}  // namespace orrery::framework
