#include "auth/http_call.hpp"

#include <algorithm>
#include <cctype>

#include "auth/secret.hpp"

namespace orrery::auth {

namespace {

CallOutcome send_now(const http::Request& request) {
  CallOutcome outcome;
  auto client = http::Client::create();
  if (!client) {
    outcome.client_built = false;
    outcome.response = fail(client.error());
  } else {
    outcome.response = client->send(request);
    outcome.timed_out = !outcome.response && http::is_timeout(outcome.response.error());
  }
  return outcome;
}

}  // namespace

framework::Task<CallOutcome> call(http::Request request) {
  // The job holds the request through a pointer: GCC 12 lays out a closure that holds the whole
  // request wrongly inside a coroutine frame.
  auto held = std::make_shared<const http::Request>(std::move(request));
  auto work = framework::tasks().spawn_blocking([held] { return send_now(*held); });
  co_return co_await std::move(work);
}

std::string header_value(const http::Response& response, std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (const auto& [key, value] : response.headers) {
    if (same(key, name)) {
      return value;
    }
  }
  return {};
}

}  // namespace orrery::auth
