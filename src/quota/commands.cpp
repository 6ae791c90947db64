/*
 * Serves the quota commands. Each command answers with a status built from the cache file and the
 * local skill count. A forced sync first races one sync against a budget timer, and a count report
 * sends one POST to the platform. The forced sync and the sync share an atomic budget state that
 * settles at most once: a sync may save only if it claims the budget before the deadline, and a
 * timer win that comes later changes nothing. The report loads the token, builds a client and
 * sends through send_abortable, and it removes the token on a 401.
 */
#include "quota/commands.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>

#include "logging.hpp"
#include "quota/platform_http.hpp"
#include "quota/status.hpp"

namespace orrery::quota {

using framework::Task;
using ordered_json = nlohmann::ordered_json;

Task<Result<ordered_json>> quota_get(Roots roots) {
  co_return to_json(build_quota_status(roots));
}

Task<Result<ordered_json>> quota_can_create_skill(Roots roots) {
  co_return can_create_skill(build_quota_status(roots));
}

Task<Result<ordered_json>> quota_force_sync(framework::AppHandle app, TokenAccess tokens,
                                            bool fresh, Roots roots, ForceSyncOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // The timer and the deadline are separate measures. The timer ends the race, while the deadline,
  // read on options.now, decides whether the sync may still save.
  asio::steady_timer budget(co_await asio::this_coro::executor, options.budget);
  const auto deadline = options.now() + options.budget;
  // Settled once: either the sync may save (checked on the clock just before it does) or the
  // budget is over and nothing of the sync may show.
  enum class Budget { open, saving, over };
  auto settled = std::make_shared<std::atomic<Budget>>(Budget::open);
  // The sync calls this before it saves. Only the first call, from here or from the timer's branch
  // below, moves the state off open. For example, a call 1 ms before the deadline settles on
  // saving, and a later timer win then fails its exchange, so the save stands.
  const auto in_budget = [now = options.now, deadline, settled] {
    auto open = Budget::open;
    settled->compare_exchange_strong(open, now() < deadline ? Budget::saving : Budget::over);
    return settled->load() == Budget::saving;
  };
  // Whichever ends first decides; the loser is cancelled, which aborts a sync's transfer before
  // it can save or emit anything.
  auto sync = sync_quota(std::move(app), std::move(tokens), fresh, options.timing, in_budget);
  auto timer = budget.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(sync) || std::move(timer));
  if (std::holds_alternative<std::monostate>(outcome)) {
    // The operator flattens the sync's variant: the timer's win is the monostate.
    auto open = Budget::open;
    // If the sync already claimed saving, this exchange fails and the sync's outcome is treated as
    // in budget.
    settled->compare_exchange_strong(open, Budget::over);
  }
  // Over covers both a timer win and a sync that asked too late. In either case the sync's error
  // is not the reply, and the status is answered from disk as it stands.
  if (settled->load() == Budget::over) {
    logging::warn(logging::target::commands, "quota_force_sync: 5s budget exceeded");
  } else if (const auto* error = std::get_if<QuotaError>(&outcome);
             error && error->kind != QuotaError::Kind::NotSignedIn) {
    // Not being signed in is no failure here: the status from disk is still the reply.
    co_return fail(error->display());
  }
  // After a sync that saved, the file holds its new cache, so this status reflects it.
  co_return to_json(build_quota_status(roots));
}

Task<Result<ordered_json>> quota_report_count(TokenAccess tokens, std::int64_t skill_count,
                                              std::chrono::milliseconds timeout) {
  auto load = load_token(tokens);
  auto loaded = co_await std::move(load);
  // A keychain failure is the reply. A missing token instead answers null below without any
  // network call.
  if (loaded.error) {
    co_return fail("network: keychain: " + *loaded.error);
  }
  if (!loaded.token) {
    co_return ordered_json(nullptr);
  }
  auto built = http::Client::create();
  if (!built) {
    co_return fail("network: build client: " + built.error());
  }
  auto request = platform_request("POST", quota_base_url() + "/api/v1/billing/quota/report",
                                  *loaded.token, timeout);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::json{{"skillCount", skill_count}}.dump();
  auto call = send_abortable(std::make_shared<http::Client>(std::move(*built)), std::move(request));
  auto outcome = co_await std::move(call);
  // Abandoned is set only when this task was cancelled while waiting on the call.
  if (outcome.abandoned) {
    co_return fail("network: cancelled");
  }
  if (!outcome.delivered) {
    co_return fail("network: " + outcome.error);
  }
  const long status = outcome.response.status;
  if (status == 401) {
    // The stored token is removed before failing, so later reports find no token and answer null.
    auto remove = remove_token(tokens);
    co_await std::move(remove);
    co_return fail(QuotaError::unauthorized().display());
  }
  if (status >= 200 && status <= 299) {
    co_return ordered_json(nullptr);
  }
  // Any other status, such as 500, fails as "http 500: " followed by the quoted body.
  co_return fail(
      QuotaError::http(static_cast<std::uint16_t>(status), http::quoted_body(outcome.response.body))
          .display());
}

}  // namespace orrery::quota
