/*
 * Account commands built on the stored GitHub token and the identity cache: refresh_user_identity
 * asks GitHub for the token's user and rewrites the cache, the two readers use only the cache, and
 * account_get_platform_url picks the platform address.
 */
#include "auth/account_commands.hpp"

#include "auth/github_client.hpp"
#include "auth/identity.hpp"
#include "auth/quota_cache_file.hpp"
#include "auth/token_store.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "platform/env.hpp"

namespace orrery::auth {

framework::Task<Result<nlohmann::ordered_json>> refresh_user_identity(Endpoints endpoints) {
  auto load = load_github_token();
  auto token = co_await std::move(load);
  if (!token) {
    co_return fail("keychain: " + token.error());
  }
  if (!token->has_value()) {
    co_return nlohmann::ordered_json(nullptr);
  }
  auto fetch = fetch_github_user(std::move(**token), std::move(endpoints));
  // The local holder is emptied once the token has been moved into the request, before the await.
  token = std::optional<SecretString>();
  auto identity = co_await std::move(fetch);
  if (!identity) {
    co_return fail("github /user: " + identity.error());
  }
  // A cache write failure is only logged: the fresh identity is still answered.
  if (auto saved = save_identity_cache(*identity); !saved) {
    logging::warn(logging::target::commands, "save_identity_cache after refresh: {}",
                  saved.error());
  }
  co_return identity_json(*identity);
}

Result<nlohmann::ordered_json> get_signed_in_user() {
  auto identity = load_identity_cache();
  if (!identity) {
    return fail(identity.error());
  }
  if (!identity->has_value()) {
    return nlohmann::ordered_json(nullptr);
  }
  return identity_json(**identity);
}

nlohmann::ordered_json account_get_user_summary() {
  auto identity = load_identity_cache();
  nlohmann::ordered_json summary;
  // A cache read error is treated like no identity; the tier is read only for a signed-in user and
  // defaults to "free".
  if (identity && identity->has_value()) {
    const auto& user = **identity;
    summary["signedIn"] = true;
    summary["login"] = user.login;
    summary["avatarUrl"] = user.avatar_url;
    summary["tier"] = cached_tier().value_or("free");
  } else {
    summary["signedIn"] = false;
    summary["login"] = nullptr;
    summary["avatarUrl"] = nullptr;
    summary["tier"] = "free";
  }
  return summary;
}

std::string account_get_platform_url(const std::string& built_in) {
  auto value = platform::get_env("ORRERY_PLATFORM_URL");
  // An unset or non-UTF-8 variable, or one that is only blanks and slashes, falls back to
  // built_in; "  host//  " gives "host".
  if (value && platform::is_valid_utf8(*value)) {
    std::string_view text = trim_unicode_white_space(*value);
    while (text.ends_with('/')) {
      text.remove_suffix(1);
    }
    if (!text.empty()) {
      return std::string(text);
    }
  }
  return built_in;
}

}  // namespace orrery::auth
