#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/endpoints.hpp"
#include "auth/secret.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

inline constexpr const char* client_id_placeholder = "Iv1.placeholder-replace-before-ship";
inline constexpr std::chrono::seconds device_flow_timeout{15};

// The polling interval in seconds that the page is told and the flow keeps: never below the
// device flow's own 5 s, never above the 15 minutes a code lives at GitHub.
inline constexpr std::uint64_t min_poll_interval = 5;
inline constexpr std::uint64_t max_poll_interval = 900;
// The code's life in seconds as the page is told it, at most an hour: a page's numbers and
// timers hold every value up to it exactly.
inline constexpr std::uint64_t max_expires_in = 3600;

std::uint64_t clamp_poll_interval(std::uint64_t seconds);

// A sign-in in progress. The device code's buffer is zeroed whenever the flow goes.
struct DeviceFlow {
  std::string client_id;
  SecretString device_code;
  std::uint64_t interval = min_poll_interval;
};

// The managed record "pending": at most one flow, replaced by each start.
struct PendingDeviceFlow {
  Guarded<std::optional<DeviceFlow>> flow;
};

// GitHub's answer to a token request; every member optional.
struct PollResponse {
  std::optional<SecretString> access_token;
  std::optional<std::string> error;
  std::optional<std::uint64_t> interval;
};

struct PollPending {};
struct PollSlowDown {
  std::uint64_t interval;
};
struct PollToken {
  SecretString token;
};
struct PollDenied {};
struct PollExpired {};
using PollOutcome = std::variant<PollPending, PollSlowDown, PollToken, PollDenied, PollExpired>;

// What a poll answer means; a "parse: ..." error for answers that mean nothing known.
Result<PollOutcome> classify_poll_response(PollResponse response);

// GITHUB_OAUTH_CLIENT_ID when it holds more than white space, else the built-in identifier, else
// the placeholder.
std::string resolve_client_id(std::string_view built_in = build::github_client_id);

// Where a builder sets the built-in identifier: the build's CMake cache, where
// -DORRERY_GITHUB_CLIENT_ID=… lands. CMakeLists.txt only holds the first default, which an
// existing cache keeps overriding.
inline constexpr const char* build_settings_file = "CMakeCache.txt";

// The refusal when no real client identifier is configured.
std::string client_id_not_configured_text();

// Asks GitHub for a device code, remembers the flow and opens the verification page. Answers
// {userCode, verificationUri, interval, expiresIn}.
// `open_url` hands the page to the user's browser.
using UrlOpener = std::function<Result<void>(const std::string&)>;
framework::Task<Result<nlohmann::ordered_json>> start_github_device_flow(PendingDeviceFlow& pending,
                                                                         Endpoints endpoints = {},
                                                                         UrlOpener open_url = {});

// Asks GitHub once whether the user approved. Control answers come back as errors: "pending",
// "slow_down:{n}", "expired", "denied", "no-flow". On a token: stores it, caches the identity
// and answers it.
framework::Task<Result<nlohmann::ordered_json>> poll_github_device_flow(PendingDeviceFlow& pending,
                                                                        Endpoints endpoints = {});

}  // namespace orrery::auth
