#pragma once

#include <string>

#include "common/http_client.hpp"
#include "context/config.hpp"

namespace orrery::auth {

inline const std::string user_agent = std::string("orrery-desktop/") + build::version;

// Where the account's requests go and which OAuth client signs in. The defaults are the build
// settings; setup manages them as a record, and tests point them at loopback.
struct Endpoints {
  std::string github_oauth = build::github_web_base;
  std::string github_api = build::github_api_base;
  // Grant revocation always goes here, never to an address from the environment.
  std::string platform = build::platform_base_url;
  std::string built_in_client_id = build::github_client_id;
};

// The host of GitHub's web and OAuth service as it appears in remote addresses: the web base
// address without its scheme, port or path.
std::string github_web_host(std::string_view web_base = build::github_web_base);

// The user agent of every account request, and the caps on the answer it reads.
inline http::Request& apply_user_agent(http::Request& request) {
  request.user_agent = user_agent;
  request.cap_answer();
  return request;
}

}  // namespace orrery::auth
