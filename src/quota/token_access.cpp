#include "quota/token_access.hpp"

#include <sodium.h>

namespace orrery::quota {

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) {
    sodium_memzero(secret.data(), secret.size());
  }
  secret.clear();
}

LoadedToken load_token(const TokenAccess& tokens) {
  LoadedToken out;
  if (!tokens.load) {
    return out;
  }
  auto loaded = tokens.load();
  if (!loaded) {
    out.error = loaded.error();
    return out;
  }
  if (*loaded) {
    out.token.emplace(**loaded);
    wipe(**loaded);
  }
  return out;
}

}  // namespace orrery::quota
