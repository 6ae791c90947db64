/*
 * Adapts the token store's awaited load and delete to the quota's TokenAccess, handing the token
 * over as a plain string; a load failure passes through as a failure, while the result of a delete
 * is dropped.
 */
#include "auth/quota_tokens.hpp"

#include "auth/token_store.hpp"

namespace orrery::auth {
namespace {

framework::Task<Result<std::optional<std::string>>> load_for_quota() {
  auto load = load_github_token();
  auto token = co_await std::move(load);
  if (!token) {
    co_return fail(token.error());
  }
  if (!*token) {
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(std::string((*token)->view()));
}

framework::Task<void> remove_for_quota() {
  auto remove = delete_github_token();
  (void)co_await std::move(remove);
}

}  // namespace

quota::TokenAccess keyring_token_access() {
  return quota::TokenAccess{.load = load_for_quota, .remove = remove_for_quota};
}

}  // namespace orrery::auth
