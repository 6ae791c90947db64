/*
 * Runs GitHub's OAuth device flow in two steps: start_github_device_flow asks for a device code,
 * keeps it in the shared PendingDeviceFlow and opens the verification page;
 * poll_github_device_flow then sends that code once per call until GitHub answers with a token, a
 * refusal or an expiry. Control answers travel back as error strings for the page to act on. Form
 * bodies and responses that carry the device code or the token are wiped after use, and the token
 * is stored only once the user it belongs to has been fetched.
 */
#include "auth/device_flow.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "auth/account_commands.hpp"
#include "auth/device_flow_decode.hpp"
#include "auth/github_client.hpp"
#include "auth/http_call.hpp"
#include "auth/identity.hpp"
#include "auth/token_store.hpp"
#include "common/secret_json.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "platform/env.hpp"
#include "platform/opener.hpp"

namespace orrery::auth {
namespace {

// Escapes into a string whose buffers are zeroed when freed: the form may carry a device code.
void append_form_escaped(WipedString& out, std::string_view text) {
  // Letters, digits and "-_.*" stay, a space becomes "+", and every other byte becomes "%" and two
  // uppercase hex digits, so "repo,read:user" becomes "repo%2Cread%3Auser".
  constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

// "name=value&..." with every value escaped, in the order given.
SecretString form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  WipedString out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    out += name;
    out += '=';
    append_form_escaped(out, value);
  }
  return SecretString(std::string_view(out.data(), out.size()));
}

// Blank after trimming Unicode white space; an empty text is blank too.
bool blank(std::string_view text) {
  return trim_unicode_white_space(text).empty();
}

http::Request device_flow_request(const std::string& url, SecretString body) {
  auto request = http::Request::post(url, device_flow_timeout);
  apply_user_agent(request);
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.secret_body = std::move(body);
  // Both answers carry a secret: the device code, or the access token.
  request.secret_response = true;
  return request;
}

// The answer handling both requests share: the error's display form, or none for a 2xx answer.
// `what` names the answer whose body could not be read.
std::optional<std::string> answer_error(const CallOutcome& outcome, std::string_view what) {
  // Checks run in order: no client at all, a response refused as too large (reported as a parse
  // failure of `what`), any other transport error, then a non-2xx status, e.g. "http 422: "
  // followed by the quoted body.
  if (!outcome.client_built) {
    return "network: build client: " + outcome.response.error();
  }
  if (!outcome.response && http::is_too_large(outcome.response.error())) {
    return fmt::format("parse: {}: {}", what, outcome.response.error());
  }
  if (!outcome.response) {
    return "network: " + outcome.response.error();
  }
  const auto& response = *outcome.response;
  if (response.status < 200 || response.status > 299) {
    return fmt::format("http {}: {}", response.status, http::quoted_body(response.body));
  }
  return std::nullopt;
}

framework::Task<void> refresh_account_after_late_store(Endpoints endpoints) {
  auto refresh = refresh_user_identity(std::move(endpoints));
  if (auto refreshed = co_await std::move(refresh); !refreshed) {
    logging::warn(logging::target::commands, "refreshing the account failed: {}",
                  refreshed.error());
  }
}

}  // namespace

std::string client_id_not_configured_text() {
  return std::string("OAuth client_id not configured — set GITHUB_OAUTH_CLIENT_ID in ") +
         build_settings_file;
}

// The environment value is returned as given, not trimmed; an invalid or blank one is ignored in
// favour of built_in.
std::string resolve_client_id(std::string_view built_in) {
  if (auto from_env = platform::get_env("GITHUB_OAUTH_CLIENT_ID")) {
    if (platform::is_valid_utf8(*from_env) && !blank(*from_env)) {
      return *from_env;
    }
  }
  return blank(built_in) ? client_id_placeholder : std::string(built_in);
}

namespace {

void log_unopened(const std::string& error) {
  logging::warn(logging::target::commands, "could not auto-open verification URL: {}", error);
}

// The user code is answered at once: the desktop's opener is waited for in the background, as
// its browser may keep it running.
void open_verification_page(const std::string& uri, const UrlOpener& open_url) {
  // A refused URI is only logged, and start still answers the user code.
  if (!http::is_secure_or_loopback(uri)) {
    log_unopened("only https, or http to a loopback address, is opened");
  } else if (open_url) {
    // An injected opener runs inline, and its failure is only logged.
    if (auto opened = open_url(uri); !opened) {
      log_unopened(opened.error());
    }
  } else {
    framework::tasks().post_blocking([uri] {
      if (auto opened = platform::open_with_default_program(uri); !opened) {
        log_unopened(opened.error());
      }
    });
  }
}

}  // namespace

framework::Task<Result<nlohmann::ordered_json>> start_github_device_flow(PendingDeviceFlow& pending,
                                                                         Endpoints endpoints,
                                                                         UrlOpener open_url) {
  const std::string client_id = resolve_client_id(endpoints.built_in_client_id);
  // Refused before any request when neither the environment nor the build supplies a real
  // identifier.
  if (client_id == client_id_placeholder) {
    co_return fail(client_id_not_configured_text());
  }
  auto sent = call(device_flow_request(
      endpoints.github_oauth + "/login/device/code",
      form({{"client_id", client_id}, {"scope", "repo,read:user,user:email"}})));
  CallOutcome outcome = co_await std::move(sent);
  if (auto error = answer_error(outcome, "device code")) {
    co_return fail(*error);
  }
  // The response body is wiped straight after decoding, whether or not decoding succeeded.
  auto answer = decode_device_code(outcome.response->body);
  wipe_string(outcome.response->body);
  if (!answer) {
    co_return fail("parse: device code: " + answer.error());
  }
  pending.flow.with([&](std::optional<DeviceFlow>& flow) {
    // Assigning over the old flow zeroes its device code.
    flow = DeviceFlow{client_id, std::move(answer->device_code), answer->interval};
  });
  // The flow is stored before the page opens, so a poll that follows finds it.
  open_verification_page(answer->verification_uri, open_url);
  nlohmann::ordered_json reply;
  reply["userCode"] = answer->user_code;
  reply["verificationUri"] = answer->verification_uri;
  reply["interval"] = answer->interval;
  reply["expiresIn"] = answer->expires_in;
  co_return reply;
}

framework::Task<Result<nlohmann::ordered_json>> poll_github_device_flow(PendingDeviceFlow& pending,
                                                                        Endpoints endpoints) {
  std::string client_id;
  SecretString device_code;
  // The identifier and a copy of the device code are taken under the guard, so the request and its
  // awaits run without touching the shared flow.
  const bool has_flow = pending.flow.with([&](std::optional<DeviceFlow>& flow) {
    if (!flow) {
      return false;
    }
    client_id = flow->client_id;
    device_code = flow->device_code;
    return true;
  });
  if (!has_flow) {
    co_return fail("no-flow");
  }
  if (client_id == client_id_placeholder) {
    co_return fail(client_id_not_configured_text());
  }
  auto body = form({{"client_id", client_id},
                    {"device_code", device_code.view()},
                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  // The form body holds its own copy of the code, so the local one is wiped at once.
  device_code.wipe();
  auto sent = call(
      device_flow_request(endpoints.github_oauth + "/login/oauth/access_token", std::move(body)));
  CallOutcome outcome = co_await std::move(sent);
  if (auto error = answer_error(outcome, "token poll")) {
    // An error answer can still carry a body, which is wiped before failing; the flow stays in
    // place.
    if (outcome.response) {
      wipe_string(outcome.response->body);
    }
    co_return fail(*error);
  }
  auto decoded = decode_poll(outcome.response->body);
  wipe_string(outcome.response->body);
  if (!decoded) {
    co_return fail("parse: token poll: " + decoded.error());
  }
  auto classified = classify_poll_response(std::move(*decoded));
  if (!classified) {
    co_return fail(classified.error());
  }
  const auto clear_flow = [&pending] {
    pending.flow.with([](std::optional<DeviceFlow>& flow) { flow.reset(); });
  };
  // Pending leaves the flow untouched.
  if (std::holds_alternative<PollPending>(*classified)) {
    co_return fail("pending");
  }
  if (const auto* slow = std::get_if<PollSlowDown>(&*classified)) {
    const std::uint64_t interval = slow->interval;
    // The new interval is kept only if a flow still exists, since a start or another poll may have
    // replaced or cleared it during the await; slow_down with 10 answers "slow_down:10".
    pending.flow.with([interval](std::optional<DeviceFlow>& flow) {
      if (flow) {
        flow->interval = interval;
      }
    });
    co_return fail(fmt::format("slow_down:{}", interval));
  }
  if (std::holds_alternative<PollExpired>(*classified)) {
    clear_flow();
    co_return fail("expired");
  }
  if (std::holds_alternative<PollDenied>(*classified)) {
    clear_flow();
    co_return fail("denied");
  }
  SecretString token = std::move(std::get<PollToken>(*classified).token);
  // The token is kept only with the identity it belongs to: a /user that fails leaves nothing
  // stored, so the account is never signed in by halves.
  auto fetched_op = fetch_github_user(token, endpoints);
  auto identity = co_await std::move(fetched_op);
  // The flow is kept on this path, unlike on expired or denied.
  if (!identity) {
    token.wipe();
    co_return fail("identity: " + identity.error());
  }
  // A keyring that answers only after the page was told it did not (an unlock prompt answered
  // late) has the token after all: the account then follows the keyring, not the old answer.
  auto store = store_github_token(std::move(token), [endpoints] {
    logging::warn(logging::target::commands,
                  "keychain: the token was stored after the sign-in had stopped waiting; "
                  "refreshing the account");
    framework::tasks().spawn(refresh_account_after_late_store(endpoints),
                             "refresh_account_after_late_store");
  });
  // A keychain failure also keeps the flow and leaves the identity cache untouched.
  if (auto stored = co_await std::move(store); !stored) {
    co_return fail("keychain: " + stored.error());
  }
  if (auto saved = save_identity_cache(*identity); !saved) {
    logging::warn(logging::target::commands, "could not write identity cache: {}", saved.error());
    (void)clear_identity_cache();
  }
  // The flow is cleared only after the token is stored and the identity is in hand.
  clear_flow();
  co_return identity_json(*identity);
}

}  // namespace orrery::auth
