/*
 * Fetches the signed-in user from the API's /user path with a bearer token and turns the answer
 * into a UserIdentity stamped with the current time.
 */
#include "auth/github_client.hpp"

#include <fmt/core.h>

#include "auth/http_call.hpp"

namespace orrery::auth {

framework::Task<Result<UserIdentity>> fetch_github_user(SecretString token, Endpoints endpoints) {
  auto request = http::Request::get(endpoints.github_api + "/user", github_user_timeout);
  apply_user_agent(request);
  request.set_bearer(token);
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"}};
  token.wipe();
  auto sent = call(std::move(request));
  const CallOutcome outcome = co_await std::move(sent);
  if (!outcome.client_built) {
    co_return fail("network: build client: " + outcome.response.error());
  }
  // An answer over the size cap is reported as a parse failure rather than a network one. This
  // check must come before the generic send failure below, or it would read as "network: send".
  if (!outcome.response && http::is_too_large(outcome.response.error())) {
    co_return fail("parse: decode /user: " + outcome.response.error());
  }
  if (!outcome.response) {
    co_return fail("network: send: " + outcome.response.error());
  }
  const auto& response = *outcome.response;
  if (response.status == 401) {
    co_return fail("unauthorized (401)");
  }
  // 401 is tested first so it keeps its own text. Every other status outside 200–299 reports the
  // status together with the quoted body.
  if (response.status < 200 || response.status > 299) {
    co_return fail(fmt::format("http {}: {}", response.status, http::quoted_body(response.body)));
  }
  auto user = parse_github_user(response.body);
  if (!user) {
    co_return fail("parse: decode /user: " + user.error());
  }
  // cached_at is set here because parse_github_user never reads it from GitHub's answer.
  user->cached_at = rfc3339_seconds(std::chrono::system_clock::now());
  co_return std::move(*user);
}

}  // namespace orrery::auth
