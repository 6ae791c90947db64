/*
 * Runs quota syncs periodically. quota_sync_loop waits first_delay, then syncs whenever a token is
 * stored and sleeps for period; pause reports a cancelled wait as false, which ends the loop. Each
 * outcome is logged unless the task was cancelled during the sync.
 */
#include "quota/sync_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "logging.hpp"

namespace orrery::quota {
namespace {

void log_outcome(const SyncOutcome& outcome) {
  constexpr auto target = logging::target::quota_sync;
  if (const auto* cache = std::get_if<QuotaCache>(&outcome)) {
    logging::debug(target, "quota sync ok: tier={} count={}",
                   tier_display_name(cache->response.tier), cache->response.skill_count);
    return;
  }
  // Anything other than a cache is an error. Not-signed-in is not logged; every other kind logs a
  // warning.
  const auto& error = std::get<QuotaError>(outcome);
  switch (error.kind) {
    case QuotaError::Kind::NotSignedIn:
      // The token went away between the check and the sync.
      break;
    case QuotaError::Kind::Unauthorized:
      logging::warn(target, "quota sync 401 \u2014 token cleared");
      break;
    default:
      logging::warn(target, "quota sync failed: {}", error.display());
      break;
  }
}

// False when the wait was cancelled.
framework::Task<bool> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

framework::Task<void> quota_sync_loop(framework::AppHandle app, TokenAccess tokens,
                                      LoopTiming timing) {
  const bool started = co_await pause(timing.first_delay);
  if (!started) {
    co_return;
  }
  for (;;) {
    auto load = load_token(tokens);
    // A store error counts as signed out, so that pass is skipped without logging.
    const bool signed_in = (co_await std::move(load)).token.has_value();
    if (signed_in) {
      auto sync = sync_quota(app, tokens, false, timing.sync);
      const auto outcome = co_await std::move(sync);
      // A cancelled sync still returns an outcome, so cancellation is checked here and the loop
      // ends without logging it.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return;
      }
      log_outcome(outcome);
    }
    // The period starts after the sync ends: with a one-hour period and a 2 s sync, passes start
    // about 1 h 2 s apart.
    const bool waited = co_await pause(timing.period);
    if (!waited) {
      co_return;
    }
  }
}

}  // namespace orrery::quota
