#pragma once

#include <string>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

// One request on the blocking pool. A client that cannot be built and a transfer that fails are
// told apart, since callers word them differently.
struct CallOutcome {
  bool client_built = true;
  bool timed_out = false;
  Result<http::Response> response = fail("not sent");
};

// Sends `request` on the blocking pool. Secrets travel in its secret headers and body, which wipe
// themselves.
framework::Task<CallOutcome> call(http::Request request);

// The first value of a response header, matched without regard to case.
std::string header_value(const http::Response& response, std::string_view name);

}  // namespace orrery::auth
