/*
 * Decodes the two JSON answers of the device flow into typed records and sorts a poll answer into
 * an outcome. Each decoder parses the body once into a SecretJson object through parse_object,
 * then reads members with read_text and read_u64, which turn an absent member or a wrong type into
 * an error naming the member. decode_device_code requires all five members, checks the
 * verification address and bounds the interval and lifetime, while decode_poll takes each member
 * as optional and checks the token's characters. classify_poll_response then maps a decoded
 * PollResponse to token, pending, slow-down, expired or denied.
 */
#include "auth/device_flow_decode.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "common/http_client.hpp"
#include "common/secret_json.hpp"

namespace orrery::auth {
namespace {

using SecretObject = SecretJson;

// Any exception thrown while parsing becomes a failure carrying its message, so callers never see
// a throw. A well-formed array or scalar is refused as not an object.
Result<SecretObject> parse_object(std::string_view body) {
  try {
    auto parsed = SecretObject::parse(body.begin(), body.end());
    if (!parsed.is_object()) {
      return fail("invalid type: expected an object");
    }
    return parsed;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Only a member the object reports as an unsigned number is read; anything else fails with the
// member's name in the error.
Result<std::uint64_t> read_u64(const SecretObject& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return fail(fmt::format("missing field `{}`", key));
  }
  if (!it->is_number_unsigned()) {
    return fail(fmt::format("invalid type for `{}`: expected u64", key));
  }
  return it->get<std::uint64_t>();
}

// The member's text, still inside the object; an absent or null member is none when `optional`.
Result<std::optional<std::string_view>> read_text(const SecretObject& object, const char* key,
                                                  bool optional) {
  const auto it = object.find(key);
  // When optional is set, absent and null both give none. When it is not set, a null member is not
  // treated as missing: it falls through to the string check below and fails as the wrong type.
  if (it == object.end() || (optional && it->is_null())) {
    if (optional) {
      return std::optional<std::string_view>();
    }
    return fail(fmt::format("missing field `{}`", key));
  }
  if (!it->is_string()) {
    return fail(fmt::format("invalid type for `{}`: expected a string", key));
  }
  // The view points into the passed object's storage, so it stays valid only while that object
  // lives, and callers copy it before returning.
  const auto& text = it->get_ref<const WipedString&>();
  const std::string_view view(text.data(), text.size());
  // Every text of these answers goes on to a header, the browser, a page or the log.
  if (http::has_control_character(view)) {
    return fail(fmt::format("`{}` holds a control character", key));
  }
  return std::optional<std::string_view>(view);
}

// A bearer token as a header may carry it: one or more of letters, digits and -._~+/, then any
// "=" padding.
bool is_bearer_token(std::string_view token) {
  // Trailing '=' characters are dropped before the character test, so "abc==" tests "abc". An
  // empty token, or one made only of '=', has no body and is refused, and an '=' inside the body
  // fails the test.
  const auto body_end = token.find_last_not_of('=');
  if (body_end == std::string_view::npos) {
    return false;
  }
  const auto body = token.substr(0, body_end + 1);
  return std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/").find(c) != std::string_view::npos;
  });
}

}  // namespace

// A server interval of 0 becomes min_poll_interval, and a huge one becomes max_poll_interval.
std::uint64_t clamp_poll_interval(std::uint64_t seconds) {
  return std::clamp(seconds, min_poll_interval, max_poll_interval);
}

Result<DeviceCodeResponse> decode_device_code(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) {
    return fail(parsed.error());
  }
  auto device_code = read_text(*parsed, "device_code", false);
  auto user_code = read_text(*parsed, "user_code", false);
  auto uri = read_text(*parsed, "verification_uri", false);
  auto interval = read_u64(*parsed, "interval");
  auto expires_in = read_u64(*parsed, "expires_in");
  // All five members are read before any is checked, and the first failure in this fixed order is
  // returned. With both device_code and interval missing, the error names device_code.
  for (const std::string* error :
       {device_code ? nullptr : &device_code.error(), user_code ? nullptr : &user_code.error(),
        uri ? nullptr : &uri.error(), interval ? nullptr : &interval.error(),
        expires_in ? nullptr : &expires_in.error()}) {
    if (error != nullptr) {
      return fail(*error);
    }
  }
  // This runs only after every read succeeded, so uri always holds a value here.
  if (!http::is_secure_or_loopback(**uri)) {
    return fail("`verification_uri` is not https, or http to a loopback address");
  }
  // The texts are copied out while the parsed object still owns what the views point at. The
  // interval is clamped, while expires_in is only capped from above, so 0 stays 0.
  return DeviceCodeResponse{SecretString(**device_code), std::string(**user_code),
                            std::string(**uri), clamp_poll_interval(*interval),
                            std::min(*expires_in, max_expires_in)};
}

Result<PollResponse> decode_poll(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) {
    return fail(parsed.error());
  }
  // The token member is checked before error, so a malformed access_token fails first even when
  // error is also present.
  auto token = read_text(*parsed, "access_token", true);
  if (!token) {
    return fail(token.error());
  }
  auto error = read_text(*parsed, "error", true);
  if (!error) {
    return fail(error.error());
  }
  if (*token && !is_bearer_token(**token)) {
    return fail(
        "`access_token` is not a bearer token: it may hold only letters, digits, "
        "-._~+/ and a trailing =");
  }
  // The token and error are copied into owned strings here because their views die with the parsed
  // object on return.
  PollResponse out;
  if (*token) {
    out.access_token.emplace(**token);
  }
  if (*error) {
    out.error.emplace(**error);
  }
  // contains is checked first so that operator[] never adds a member. An absent or null interval
  // leaves out.interval unset, while any other non-unsigned value fails.
  if (parsed->contains("interval") && !(*parsed)["interval"].is_null()) {
    auto interval = read_u64(*parsed, "interval");
    if (!interval) {
      return fail(interval.error());
    }
    out.interval = *interval;
  }
  return out;
}

Result<PollOutcome> classify_poll_response(PollResponse response) {
  // A token wins over any error member, and an answer with neither is a parse failure.
  if (response.access_token) {
    return PollOutcome(PollToken{std::move(*response.access_token)});
  }
  if (!response.error) {
    return fail("parse: response had neither access_token nor error");
  }
  const std::string& code = *response.error;
  if (code == "authorization_pending") {
    return PollOutcome(PollPending{});
  }
  if (code == "slow_down") {
    // When slow_down comes without an interval, it falls back to 5 seconds, and the shared clamp
    // then applies to either value.
    return PollOutcome(PollSlowDown{clamp_poll_interval(response.interval.value_or(5))});
  }
  if (code == "expired_token") {
    return PollOutcome(PollExpired{});
  }
  // Both codes end the flow as denied; any other error code fails with that code in its text.
  if (code == "access_denied" || code == "unsupported_grant_type") {
    return PollOutcome(PollDenied{});
  }
  return fail("parse: unknown error: " + code);
}

}  // namespace orrery::auth
