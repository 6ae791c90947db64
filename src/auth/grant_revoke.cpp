/*
 * Revokes the platform's GitHub grant and carries out sign-out. revoke_github_grant sends a DELETE
 * with the token and folds every transport or status result into a RevokeOutcome rather than an
 * error. sign_out loads the stored token, revokes with it if one exists, then deletes the token,
 * the identity cache and the quota cache. Only failures to clear the keychain or identity cache
 * are returned; the revocation result is just logged with its elapsed time.
 */
#include "auth/grant_revoke.hpp"

#include <fmt/core.h>

#include "auth/http_call.hpp"
#include "auth/identity.hpp"
#include "auth/quota_cache_file.hpp"
#include "auth/token_store.hpp"
#include "logging.hpp"

namespace orrery::auth {

framework::Task<RevokeOutcome> revoke_github_grant(SecretString token, Endpoints endpoints) {
  auto request =
      http::Request::get(endpoints.platform + "/api/v1/auth/github/grant", revoke_timeout);
  request.method = "DELETE";
  apply_user_agent(request);
  request.set_bearer(token);
  token.wipe();
  auto sent = call(std::move(request));
  const CallOutcome outcome = co_await std::move(sent);
  if (!outcome.client_built) {
    co_return RevokeFailed{"client build: " + outcome.response.error()};
  }
  if (!outcome.response) {
    // A timeout gets its own short text, while other transfer errors keep the client's message.
    if (outcome.timed_out) {
      co_return RevokeFailed{"timeout"};
    }
    co_return RevokeFailed{"network: " + outcome.response.error()};
  }
  const long status = outcome.response->status;
  if (status == 200 || status == 204) {
    co_return Revoked{};
  }
  if (status == 401) {
    // A 401 means the platform no longer accepts the token, so it counts as already revoked and is
    // logged as info rather than as a warning.
    co_return AlreadyInvalid{};
  }
  if (status == 404) {
    co_return RevokeFailed{"http 404 (endpoint unreachable)"};
  }
  co_return RevokeFailed{fmt::format("http {}", status)};
}

framework::Task<Result<nlohmann::ordered_json>> sign_out(Endpoints endpoints) {
  auto load = load_github_token();
  auto token = co_await std::move(load);
  const auto started = std::chrono::steady_clock::now();
  // Starting as AlreadyInvalid covers both a failed load and an empty store: with no token to
  // send, sign-out logs the grant as already invalid.
  RevokeOutcome outcome = AlreadyInvalid{};
  if (token && token->has_value()) {
    auto revoke = revoke_github_grant(std::move(**token), endpoints);
    outcome = co_await std::move(revoke);
  }
  token = std::optional<SecretString>();

  auto remove = delete_github_token();
  const auto deleted = co_await std::move(remove);
  // All three clears run before any result is checked, so a failed keychain deletion does not
  // leave the caches behind. A quota cache failure is only logged.
  const auto cleared = clear_identity_cache();
  if (auto quota = clear_quota_cache(); !quota) {
    logging::warn(logging::target::commands, "sign_out: clear_quota_cache failed (best-effort): {}",
                  quota.error());
  }
  // When both fail, the keychain error is reported and the identity cache error is dropped.
  if (!deleted) {
    co_return fail("clear keychain: " + deleted.error());
  }
  if (!cleared) {
    co_return fail("clear identity cache: " + cleared.error());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  if (std::holds_alternative<Revoked>(outcome)) {
    logging::info(logging::target::commands, "sign_out: github grant revoked ({}ms)", ms);
  } else if (std::holds_alternative<AlreadyInvalid>(outcome)) {
    logging::info(logging::target::commands, "sign_out: github grant already invalid ({}ms)", ms);
  } else {
    logging::warn(logging::target::commands,
                  "sign_out: github grant revocation failed (best-effort): {} ({}ms)",
                  std::get<RevokeFailed>(outcome).text, ms);
  }
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace orrery::auth
