#include "auth/endpoints.hpp"

namespace orrery::auth {

std::string github_web_host(std::string_view web_base) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (web_base.starts_with(scheme)) {
      web_base.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(web_base.substr(0, web_base.find_first_of(":/")));
}

}  // namespace orrery::auth
