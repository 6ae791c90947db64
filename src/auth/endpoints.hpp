#pragma once

#include <string>

#include "context/config.hpp"
#include "http_client.hpp"

// Build settings; a build may override them with -D.
#ifndef ORRERY_GITHUB_OAUTH_BASE
#define ORRERY_GITHUB_OAUTH_BASE "https://github.com"
#endif
#ifndef ORRERY_GITHUB_API_BASE
#define ORRERY_GITHUB_API_BASE "https://api.github.com"
#endif
#ifndef ORRERY_GITHUB_CLIENT_ID
#define ORRERY_GITHUB_CLIENT_ID ""
#endif

namespace orrery::auth {

inline const std::string user_agent = std::string("orrery-desktop/") + build::version;
// The host of GitHub's web and OAuth service, as it appears in remote addresses.
inline constexpr const char* github_web_host = "github.com";

// Where the account's requests go. The defaults are the build's; tests point them at loopback.
struct Endpoints {
  std::string github_oauth = ORRERY_GITHUB_OAUTH_BASE;
  std::string github_api = ORRERY_GITHUB_API_BASE;
  // Grant revocation always goes here, never to an address from the environment.
  std::string platform = build::platform_base_url;
};

inline http::Request& apply_user_agent(http::Request& request) {
  request.user_agent = user_agent;
  return request;
}

}  // namespace orrery::auth
