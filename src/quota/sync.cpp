/*
 * Performs one quota sync with the platform. sync_quota loads the token, fetch_quota makes up to
 * three GETs to the billing endpoint, and a decoded answer becomes a QuotaCache stamped with the
 * local time and the clock skew, which is then saved and emitted. fetch_quota reports through
 * FetchOutcome, which tells an abandoned transfer apart from a failure and from a decoded answer;
 * sync_quota reports an abandoned transfer as a network "cancelled" error.
 */
#include "quota/sync.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "logging.hpp"
#include "quota/cache_file.hpp"
#include "quota/platform_http.hpp"
#include "quota/timestamp.hpp"

namespace orrery::quota {
namespace {

using framework::Task;

// Built only by failed, abandoned or a fetched value, so at most one of its three parts is set;
// neither flag nor error means wire holds the answer.
struct FetchOutcome {
  bool abandoned = false;
  std::optional<QuotaError> error;
  WireQuotaResponse wire;
};

FetchOutcome failed(QuotaError error) {
  FetchOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

FetchOutcome abandoned() {
  FetchOutcome outcome;
  outcome.abandoned = true;
  return outcome;
}

Task<FetchOutcome> fetch_quota(const TokenAccess& tokens, const SecretText& token, bool fresh,
                               const SyncTiming& timing) {
  auto url = quota_base_url() + "/api/v1/billing/quota";
  if (fresh) {
    url += "?fresh=1";
  }
  auto built = http::Client::create();
  if (!built) {
    co_return failed(QuotaError::network("build client: " + built.error()));
  }
  auto client = std::make_shared<http::Client>(std::move(*built));

  // Overwritten by each retriable failure, so the last attempt's error is reported after three
  // tries; the placeholder shows only if no attempt ran.
  QuotaError last = QuotaError::network("no attempt made");
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // Attempt 1 waits retry_waits[0] (1 s by default) and attempt 2 waits retry_waits[1] (4 s);
      // an error from the wait, such as cancellation, abandons the fetch.
      asio::steady_timer pause(co_await asio::this_coro::executor, timing.retry_waits[attempt - 1]);
      auto [ec] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return abandoned();
      }
    }
    auto call = send_abortable(client, platform_request("GET", url, token, timing.request_timeout));
    auto outcome = co_await std::move(call);
    if (outcome.abandoned) {
      co_return abandoned();
    }
    // An oversized body is not retried and is reported as a parse error, not a network one.
    if (!outcome.delivered && http::is_too_large(outcome.error)) {
      co_return failed(QuotaError::parse(outcome.error));
    }
    if (!outcome.delivered) {
      last = QuotaError::network(outcome.error);
      continue;
    }
    const long status = outcome.response.status;
    // The token was refused, so it is removed before the failure is reported; the removal's own
    // result is not checked.
    if (status == 401) {
      auto remove = remove_token(tokens);
      co_await std::move(remove);
      co_return failed(QuotaError::unauthorized());
    }
    if (status >= 200 && status <= 299) {
      auto wire = decode_wire_response(outcome.response.body);
      if (!wire) {
        co_return failed(QuotaError::parse(wire.error()));
      }
      FetchOutcome fetched;
      fetched.wire = std::move(*wire);
      co_return fetched;
    }
    // The body is quoted into the error; a 5xx keeps it as the candidate final error and retries,
    // and any other status fails at once.
    auto error = QuotaError::http(static_cast<std::uint16_t>(status),
                                  http::quoted_body(outcome.response.body));
    if (status >= 500 && status <= 599) {
      last = std::move(error);
      continue;
    }
    co_return failed(std::move(error));
  }
  co_return failed(std::move(last));
}

}  // namespace

Task<SyncOutcome> sync_quota(framework::AppHandle app, TokenAccess tokens, bool fresh,
                             SyncTiming timing, std::function<bool()> still_wanted) {
  // Taken before any await, so the save can tell that the user signed out while the sync ran.
  const auto session = quota_session();
  auto load = load_token(tokens);
  auto loaded = co_await std::move(load);
  // A store failure becomes a network error prefixed "keychain"; a store with no token gives not
  // signed in.
  if (loaded.error) {
    co_return QuotaError::network("keychain: " + *loaded.error);
  }
  if (!loaded.token) {
    co_return QuotaError::not_signed_in();
  }

  auto fetch = fetch_quota(tokens, *loaded.token, fresh, timing);
  auto fetched = co_await std::move(fetch);
  if (fetched.abandoned) {
    co_return QuotaError::network("cancelled");
  }
  if (fetched.error) {
    co_return std::move(*fetched.error);
  }
  auto& wire = fetched.wire;
  const auto tier = tier_from_text(wire.tier);
  if (!tier) {
    co_return QuotaError::parse("unrecognized tier: " + http::quoted_body(wire.tier));
  }

  QuotaCache cache;
  cache.response = QuotaResponse{
      .tier = *tier,
      .skill_count = wire.skill_count,
      .skill_limit = wire.skill_limit,
      .last_synced_at = std::move(wire.last_synced_at),
      .grace_period_days_remaining = wire.grace_period_days_remaining,
      .server_now = std::move(wire.server_now),
  };
  cache.local_at_sync = now_rfc3339_ms();
  const auto local = parse_rfc3339_ms(cache.local_at_sync);
  const auto server = parse_rfc3339_ms(cache.response.server_now);
  // Skew is local minus server: a local 10:00:05.000 against a server 10:00:00.000 gives +5000. It
  // keeps its default when either time fails to parse or the subtraction overflows.
  std::int64_t skew = 0;
  if (local && server && !__builtin_sub_overflow(*local, *server, &skew)) {
    cache.clock_skew_ms = skew;
  }

  // An answer can arrive just as the caller's budget runs out, after the last point where
  // cancelling would have stopped it.
  if (still_wanted && !still_wanted()) {
    co_return QuotaError::network("cancelled");
  }
  // An error is only logged, and the sync still emits and succeeds; false means a sign-out, and
  // nothing is emitted.
  const auto saved = save_quota_cache_in_session(session, cache);
  if (saved && !*saved) {
    // Signed out while the answer was on its way: it belongs to no one now.
    co_return QuotaError::not_signed_in();
  }
  if (!saved) {
    logging::warn(logging::target::quota_sync, "save_quota_cache failed: {}", saved.error());
  }
  app.emit(quota_updated_event, to_json(cache));
  co_return cache;
}

}  // namespace orrery::quota
