/*
 * Reads and removes the stored token through the optional callbacks in TokenAccess. A loaded token
 * is copied into a SecretText, and the plain string it arrived in is wiped.
 */
#include "quota/token_access.hpp"

#include <sodium.h>

namespace orrery::quota {

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) {
    sodium_memzero(secret.data(), secret.size());
  }
  secret.clear();
}

framework::Task<LoadedToken> load_token(TokenAccess tokens) {
  LoadedToken out;
  // With no load callback, the result is no token and no error.
  if (!tokens.load) {
    co_return out;
  }
  auto load = tokens.load();
  auto loaded = co_await std::move(load);
  if (!loaded) {
    out.error = loaded.error();
    co_return out;
  }
  if (*loaded) {
    out.token.emplace(**loaded);
    wipe(**loaded);
  }
  co_return out;
}

framework::Task<void> remove_token(TokenAccess tokens) {
  if (tokens.remove) {
    auto remove = tokens.remove();
    co_await std::move(remove);
  }
}

}  // namespace orrery::quota
