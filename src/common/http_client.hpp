#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret_string.hpp"

namespace orrery::http {

// The largest answer read whole from another party, as for the update manifest.
inline constexpr std::uint64_t answer_cap = 1024 * 1024;
// What is kept of an error page: enough to quote.
inline constexpr std::uint64_t error_page_cap = 4096;
// The most of a body that a message or a log line quotes.
inline constexpr std::size_t quoted_body_cap = 512;

// Every header value, and the method, address and user agent, must be free of control
// characters, or the request is refused before anything is sent: a line break would start a
// header of the sender's choosing.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header lines that carry a secret ("Authorization: Bearer …"), each in a buffer of its own
  // that is zeroed on release; the list curl is given is zeroed before it is freed too. This is
  // the one way a secret goes into a request.
  std::vector<SecretString> secret_headers;
  // A body that carries a secret (a form with a device code); sent instead of `body` when set.
  SecretString secret_body;
  // The answer carries a secret: its body grows without leaving unwiped copies behind, and the
  // caller wipes it once decoded.
  bool secret_response = false;
  // Caps on a body gathered into Response::body, counted as the bytes arrive; zero sets none. A
  // 2xx answer over `max_body_bytes` fails the call; any other answer keeps its first
  // `max_error_body_bytes` and the rest is not waited for.
  std::uint64_t max_body_bytes = 0;
  std::uint64_t max_error_body_bytes = 0;
  // The whole call, connection included; zero sets no limit on the whole call.
  std::chrono::milliseconds timeout{30'000};
  // Zero leaves the connection bounded by `timeout` alone.
  std::chrono::milliseconds connect_timeout{0};
  // Aborts a transfer that moves fewer than `bytes_per_second` for `time` on end.
  struct LowSpeedLimit {
    long bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  std::optional<LowSpeedLimit> low_speed_limit;
  // The largest piece handed to the body callbacks at once; zero keeps curl's own size.
  long receive_buffer_bytes = 0;
  // Follows up to 5 redirects; a redirect never leads from https to plain http.
  bool follow_redirects = false;
  // Which addresses the call may reach, the first one and every redirect alike. Only http and
  // https are ever spoken.
  enum class Addresses {
    any_http,
    // https anywhere, plain http only to a loopback host.
    secure_or_loopback,
  };
  Addresses addresses = Addresses::any_http;
  // Certificate authorities to trust instead of the system's; empty keeps the system's.
  std::string ca_file;
  std::string user_agent;
  // Checked while the transfer runs; setting it aborts the call.
  std::shared_ptr<std::atomic<bool>> cancel;
  // When set, body bytes go here as they arrive instead of into Response::body; returning false
  // aborts the transfer.
  std::function<bool(std::string_view)> on_body;
  // Like on_body, also told the response status and its announced Content-Length (absent when
  // missing). Takes precedence over on_body.
  struct ChunkInfo {
    long status = 0;
    std::optional<std::uint64_t> content_length;
  };
  std::function<bool(std::string_view, const ChunkInfo&)> on_chunk;

  static Request get(std::string url, std::chrono::milliseconds timeout) {
    Request request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
  }
  static Request post(std::string url, std::chrono::milliseconds timeout) {
    Request request = get(std::move(url), timeout);
    request.method = "POST";
    return request;
  }

  // The caps of an answer from another party that is read whole: the manifest's for the answer,
  // a few kilobytes of an error page.
  void cap_answer() {
    max_body_bytes = answer_cap;
    max_error_body_bytes = error_page_cap;
  }

  // Adds "Authorization: Bearer {token}" without the token passing through a plain string.
  void set_bearer(const SecretString& token) {
    secret_headers.push_back(SecretString::concat({"Authorization: Bearer ", token.view()}));
  }
};

struct Response {
  long status = 0;
  std::string body;
  // The address that answered, after any redirects.
  std::string effective_url;
  int redirects = 0;
  // Header names as the server sent them; values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr long max_redirects = 5;

// Whether `url` is an https address, or an http one whose host is a loopback address.
bool is_secure_or_loopback(std::string_view url);

// `url` as messages and the log show it: without its query and fragment, where storage hosts put
// signed tokens, and without the user name and password before its host; printable and short.
std::string shown_address(std::string_view url);

// The first `limit` bytes of `text` with every byte outside printable ASCII shown as '?', and
// "…" when cut: safe to put into a message whatever a server sent.
std::string printable_excerpt(std::string_view text, std::size_t limit);

// An answer body as a message or a log line may quote it: invalid UTF-8 replaced, control
// characters escaped, at most `quoted_body_cap` bytes of it and "…" when cut.
std::string quoted_body(std::string_view body);

// Whether `text` holds a control character (below 0x20, or 0x7f).
bool has_control_character(std::string_view text);

// Whether a transfer error text is the one of an answer over its `max_body_bytes`: a body that
// could not be read, not a transport failure.
bool is_too_large(std::string_view error);

// Whether a transfer error text is the one of a call that ran out of time.
bool is_timeout(std::string_view error);

// One blocking HTTP client per call (libcurl). Call it from the blocking pool, never from the
// main thread or a task worker. A failure to build the client gives its own error; a transfer
// failure gives curl's text.
class Client {
 public:
  static Result<Client> create();
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> send(const Request& request);

 private:
  explicit Client(void* handle) : m_handle(handle) {}
  void* m_handle = nullptr;
};

}  // namespace orrery::http
