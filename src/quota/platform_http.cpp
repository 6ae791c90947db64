/*
 * Builds requests to the platform service and runs them so that cancelling the awaiting task
 * abandons the transfer. send_abortable hands the blocking send to the task pool and waits on a
 * one-slot channel. The worker fills the channel when the send returns. If the waiter is cancelled
 * first, it sets the cancel flag shared with the request and closes the channel.
 */
#include "quota/platform_http.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>

#include "context/config.hpp"
#include "platform/env.hpp"

namespace orrery::quota {

std::string quota_base_url() {
  if (auto base = platform::get_env("ORRERY_QUOTA_BASE"); base && platform::is_valid_utf8(*base)) {
    return *base;
  }
  return std::string(built_in_platform_base);
}

std::string user_agent() {
  return std::string("orrery-desktop/") + build::version;
}

http::Request platform_request(std::string method, std::string url, const SecretText& token,
                               std::chrono::milliseconds timeout) {
  // Built as a GET to set the URL and timeout, then given the real method.
  auto request = http::Request::get(std::move(url), timeout);
  request.method = std::move(method);
  request.user_agent = user_agent();
  request.cap_answer();
  request.set_bearer(SecretString(token.get()));
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

framework::Task<CallOutcome> send_abortable(std::shared_ptr<http::Client> client,
                                            http::Request request) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, CallOutcome)>;
  const auto executor = co_await asio::this_coro::executor;
  // A capacity of one lets the worker's try_send succeed even when no receive is pending yet.
  auto channel = std::make_shared<Channel>(executor, 1);
  // The flag is shared, so it stays valid for the worker after this coroutine has returned.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  request.cancel = cancel;
  // Held through a pointer: GCC 12 lays out a closure that holds the whole request wrongly inside
  // a coroutine frame.
  auto held = std::make_shared<const http::Request>(std::move(request));
  framework::tasks().post_blocking(
      [client = std::move(client), held = std::move(held), channel]() mutable {
        CallOutcome outcome;
        auto response = client->send(*held);
        if (response) {
          outcome.delivered = true;
          outcome.response = std::move(*response);
        } else {
          outcome.error = response.error();
        }
        // Nobody receives after an abandonment: the channel is closed then.
        channel->try_send(asio::error_code{}, std::move(outcome));
      });
  // The error code is set when this wait is cancelled, for example when the timer wins the race in
  // quota_force_sync.
  auto [ec, outcome] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    // The flag is set first, then the channel is closed, so a late try_send from the worker fails
    // and its outcome is dropped.
    cancel->store(true);
    channel->close();
    CallOutcome abandoned;
    abandoned.abandoned = true;
    co_return abandoned;
  }
  co_return std::move(outcome);
}

}  // namespace orrery::quota
