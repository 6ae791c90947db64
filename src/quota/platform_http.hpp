#pragma once

#include "context/config.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "framework/tasks.hpp"
#include "quota/token_access.hpp"

namespace orrery::quota {

// The platform service's origin as built in.
inline constexpr std::string_view built_in_platform_base = build::platform_base_url;

// ORRERY_QUOTA_BASE exactly as set (not trimmed, even empty) when it is valid UTF-8, else the
// built-in origin.
std::string quota_base_url();

// "orrery-desktop/<version>".
std::string user_agent();

// A platform request with the bearer token and the JSON accept header.
http::Request platform_request(std::string method, std::string url, const SecretText& token,
                               std::chrono::milliseconds timeout);

struct CallOutcome {
  // The awaiting task was cancelled: the transfer was told to abort and nothing else holds.
  bool abandoned = false;
  bool delivered = false;
  http::Response response;
  // The client's text for a transport failure.
  std::string error;
};

// Runs one call on the blocking pool and waits for it in a way that cancellation of the awaiting
// task interrupts: the transfer is then aborted and its result dropped.
framework::Task<CallOutcome> send_abortable(std::shared_ptr<http::Client> client,
                                            http::Request request);

}  // namespace orrery::quota
