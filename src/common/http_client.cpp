/*
 * Sends HTTP requests through a reused curl easy handle. send refuses a bad method, control
 * characters or a disallowed address before touching the network, then wires four callbacks that
 * share one Transfer record: the header callback starts the header list again at each status line
 * and judges each Location before curl follows it, the write callback streams to the request's own
 * sink or buffers under size caps, and the remaining two count requests sent and poll for
 * cancellation. After the transfer, send turns the recorded flags and curl's code into one failure
 * text, checked in a fixed order. Helpers also shape addresses and bodies for messages.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "platform/env.hpp"

namespace orrery::http {
namespace {

// curl's global setup runs once per process, however many threads create their first Client at the
// same time.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by the too-large failure text and is_too_large, so callers recognise that failure by its
// start.
constexpr std::string_view too_large_prefix = "answer larger than ";

// One per send, on its stack, reached by every callback through its user pointer; it is valid only
// while curl_easy_perform runs.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  // Set when on_chunk or on_body returns false, so the write error curl then reports reads as
  // "aborted by the receiver".
  bool aborted_by_body = false;
  // The answer passed its cap, or an error page was cut at its own.
  bool over_cap = false;
  bool error_page_cut = false;
  // A redirect the address rule refused, set before curl could follow it.
  std::string refused_redirect{};
  // Requests sent (each after its connection was made, TLS included) and redirects curl goes on
  // to follow: while the last redirect has no request yet, its connection is still being made.
  int requests_sent = 0;
  // Example: after the first request goes out (1) and its Location is counted (1), 1 > 1 is false,
  // so the next hop is not yet connected; once its request goes out, 2 > 1.
  int redirects_followed = 0;
};

// One parsed address; empty parts when `url` is not an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string full;
};

// An absent or unreadable part gives an empty string; curl's copy is freed here.
std::string url_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return {};
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// `url` on its own, or resolved against `base` when one is given (a redirect's Location).
UrlParts parse_url(std::string_view url, std::string_view base = {}) {
  UrlParts parts;
  CURLU* handle = curl_url();
  if (handle == nullptr) {
    return parts;
  }
  // Setting the base first lets a relative Location such as "/next" resolve against it; if either
  // set fails every part stays empty, and an empty scheme is never allowed.
  const bool ok = (base.empty() || curl_url_set(handle, CURLUPART_URL, std::string(base).c_str(),
                                                0) == CURLUE_OK) &&
                  curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  if (ok) {
    parts.scheme = url_part(handle, CURLUPART_SCHEME);
    parts.host = url_part(handle, CURLUPART_HOST);
    parts.full = url_part(handle, CURLUPART_URL);
  }
  curl_url_cleanup(handle);
  return parts;
}

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host == "[::1]") {
    return true;
  }
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// http is accepted only for loopback hosts; every other scheme, and an unparsed address, fails.
bool allowed(const UrlParts& parts) {
  return parts.scheme == "https" || (parts.scheme == "http" && is_loopback_host(parts.host));
}

std::string refusal(std::string_view url) {
  return fmt::format("refused {}: only https, or http to a loopback address", shown_address(url));
}

// Appends like std::string::append, but a buffer left behind by growing is zeroed first.
void append_wiping(std::string& body, std::string_view data) {
  // Example: capacity 16, size 10, 10 bytes arriving: the new buffer reserves max(32, 20) = 32,
  // the old contents are copied, zeroed, then swapped out, so the freed buffer holds none of the
  // body.
  if (body.size() + data.size() > body.capacity()) {
    std::string grown;
    grown.reserve(std::max(body.capacity() * 2, body.size() + data.size()));
    grown.append(body);
    sodium_memzero(body.data(), body.size());
    body.swap(grown);
  }
  body.append(data);
}

// Counts the body as it arrives: an answer over its cap is cut off at once, and an error page is
// trimmed to what is kept of it (`chunk` shortened; the transfer ends after it).
bool within_caps(Transfer& transfer, std::string_view& chunk) {
  // The status is read at each chunk, since it belongs to the answer now being received. A cap of
  // 0 means no cap.
  const Request& request = *transfer.request;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  const bool ok = status >= 200 && status <= 299;
  const std::uint64_t cap = ok ? request.max_body_bytes : request.max_error_body_bytes;
  if (cap == 0) {
    return true;
  }
  const std::uint64_t held = transfer.response->body.size();
  if (ok) {
    curl_off_t announced = -1;
    // A Content-Length above the cap fails before anything is kept; otherwise the room left
    // decides. Example: cap 100, 90 held, a 20-byte chunk: room 10, so over_cap.
    const bool too_long = curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                            &announced) == CURLE_OK &&
                          announced >= 0 && static_cast<std::uint64_t>(announced) > cap;
    if (too_long || chunk.size() > cap - std::min(held, cap)) {
      transfer.over_cap = true;
      return false;
    }
    return true;
  }
  // Error pages are trimmed, not failed. Example: error cap 50, 40 held, a 30-byte chunk keeps 10
  // and marks the page cut.
  const std::uint64_t room = cap - std::min(held, cap);
  if (chunk.size() > room) {
    chunk = chunk.substr(0, room);
    transfer.error_page_cut = true;
  }
  return true;
}

// Three sinks in order of precedence: on_chunk (with status and, when curl knows it, content
// length), then on_body, then the capped buffer. Returning less than the bytes given makes curl
// stop with CURLE_WRITE_ERROR.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->request->on_chunk) {
    Request::ChunkInfo info;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &info.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0) {
      info.content_length = static_cast<std::uint64_t>(length);
    }
    if (!transfer->request->on_chunk(std::string_view(data, bytes), info)) {
      transfer->aborted_by_body = true;
      return 0;
    }
    return bytes;
  }
  if (transfer->request->on_body) {
    if (!transfer->request->on_body(std::string_view(data, bytes))) {
      transfer->aborted_by_body = true;
      return 0;
    }
    return bytes;
  }
  std::string_view chunk(data, bytes);
  if (!within_caps(*transfer, chunk)) {
    return 0;
  }
  if (transfer->request->secret_response) {
    append_wiping(transfer->response->body, chunk);
  } else {
    transfer->response->body.append(chunk);
  }
  // The kept part of a cut error page is appended first; only then does returning 0 end the
  // transfer.
  return transfer->error_page_cut ? 0 : bytes;
}

// curl follows a Location on any 3xx answer, not only on the codes named for redirects.
bool is_redirect_status(long status) {
  return status >= 300 && status <= 399;
}

// Judges the target of a redirect before curl follows it.
bool redirect_allowed(Transfer& transfer, std::string_view location) {
  // Only checked when following redirects under secure_or_loopback. A Location on a non-3xx answer
  // is not followed, so it is not judged.
  const Request& request = *transfer.request;
  if (!request.follow_redirects || request.addresses != Request::Addresses::secure_or_loopback) {
    return true;
  }
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_redirect_status(status)) {
    return true;
  }
  const char* current = nullptr;
  curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &current);
  // Resolved against the address of the current hop, so each step of a chain is judged relative to
  // the one before; the request's URL stands in when curl has none.
  const UrlParts target = parse_url(location, current != nullptr ? current : request.url);
  if (allowed(target)) {
    return true;
  }
  // The resolved address is kept for the message, or the raw Location when it could not be parsed.
  transfer.refused_redirect = target.full.empty() ? std::string(location) : target.full;
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  // A status line starts a new answer (each redirect hop, or an interim 1xx), so only the last
  // answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer->response->headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return bytes;
  }
  auto value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  // A value of nothing but blanks becomes empty; otherwise leading spaces and tabs and trailing
  // blanks and line ends are dropped.
  value =
      first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
  const std::string name(line.substr(0, colon));
  if (::strcasecmp(name.c_str(), "Location") == 0) {
    // Returning 0 aborts the transfer before curl can follow the refused address.
    if (!redirect_allowed(*transfer, value)) {
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // Counted only when curl will follow it, which is what the connected test in send compares
    // against.
    if (transfer->request->follow_redirects && is_redirect_status(status)) {
      ++transfer->redirects_followed;
    }
  }
  transfer->response->headers.emplace_back(name, std::string(value));
  return bytes;
}

// curl calls this once per hop, after the connection (TLS included) is made and before the request
// goes out.
int on_request_ready(void* user, char*, char*, int, int) {
  ++static_cast<Transfer*>(user)->requests_sent;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which send reports as
  // "cancelled".
  return transfer->request->cancel && transfer->request->cancel->load() ? 1 : 0;
}

// Loopback peers (the runtime, test fakes) are never reached through a proxy, whatever the
// environment says; the user's own exceptions still apply to every other host.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  auto user = platform::get_env("no_proxy");
  if (!user || user->empty()) {
    user = platform::get_env("NO_PROXY");
  }
  if (user && !user->empty()) {
    list += ',';
    list += *user;
  }
  return list;
}

// curl copies every line it is given; the copies are zeroed before they are freed, since some
// carry a secret.
struct HeaderList {
  curl_slist* list = nullptr;
  // Runs after the transfer, once send has already cleared curl's pointer to the list.
  ~HeaderList() {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) {
        sodium_memzero(node->data, std::strlen(node->data));
      }
    }
    curl_slist_free_all(list);
  }
};

// The token characters HTTP allows in methods and header names.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Why the request may not be sent: a method that is no token, or a control character in the
// address, the user agent, or a header's name or value (a secret header named, never quoted).
std::optional<std::string> header_refusal(const Request& request) {
  // Checks run in a fixed order and the first refusal wins; a CR or LF in any checked text would
  // otherwise end a line early.
  if (!is_header_name(request.method)) {
    return "refused: the method is not a single word";
  }
  if (has_control_character(request.url)) {
    return "refused: the address holds a control character";
  }
  if (has_control_character(request.user_agent)) {
    return "refused: the User-Agent header holds a control character";
  }
  const auto check = [](std::string_view name,
                        std::string_view value) -> std::optional<std::string> {
    if (!is_header_name(name)) {
      return fmt::format("refused: `{}` is not a header name", printable_excerpt(name, 40));
    }
    if (has_control_character(value)) {
      return fmt::format("refused: the {} header holds a control character", name);
    }
    return std::nullopt;
  };
  for (const auto& [name, value] : request.headers) {
    if (auto refused = check(name, value)) {
      return refused;
    }
  }
  // Secret lines are "Name: value"; a line with no colon or a bad name gets a text that quotes
  // nothing, and the value check names only the header.
  for (const auto& line : request.secret_headers) {
    const auto text = line.view();
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !is_header_name(text.substr(0, colon))) {
      return "refused: a secret header without a name";
    }
    if (auto refused = check(text.substr(0, colon), text.substr(colon + 1))) {
      return refused;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_secure_or_loopback(std::string_view url) {
  return allowed(parse_url(url));
}

std::string shown_address(std::string_view url) {
  const std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = rest.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(rest.find('/', host_start), rest.size());
  const std::string_view authority = rest.substr(host_start, authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return printable_excerpt(rest, 200);
  }
  std::string kept(rest.substr(0, host_start));
  kept.append(rest.substr(host_start + at + 1));
  return printable_excerpt(kept, 200);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL count; bytes from 0x80 up pass, so UTF-8 text is not refused.
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string quoted_body(std::string_view body) {
  // Only the first quoted_body_cap + 4 bytes are converted; whatever is left after the prefix kept
  // for the cap is marked by the ellipsis.
  const std::string text = utf8_lossy(body.substr(0, quoted_body_cap + 4));
  const std::size_t kept = utf8_prefix_length(text, quoted_body_cap);
  std::string out = escape_for_log(std::string_view(text).substr(0, kept));
  if (kept < text.size()) {
    out += "\u2026";
  }
  return out;
}

// Each byte outside printable ASCII becomes '?', so one multi-byte character gives several.
// Example: limit 3 and "abcd" give "abc…"; the extra 3 reserved bytes are the ellipsis.
std::string printable_excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  for (const char c : text.substr(0, limit)) {
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (text.size() > limit) {
    out += "\u2026";
  }
  return out;
}

bool is_too_large(std::string_view error) {
  return error.starts_with(too_large_prefix);
}

bool is_timeout(std::string_view error) {
  // send returns curl's own message for a timeout it does not explain otherwise, so this matches
  // that text exactly; a stall has its own text and is not a timeout here.
  return error == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
}

// The global setup runs before the first handle is made; each Client owns one handle.
Result<Client> Client::create() {
  global_init_once();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    return fail("curl_easy_init failed");
  }
  return Client(handle);
}

Client::~Client() {
  if (m_handle != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(m_handle));
  }
}

Client::Client(Client&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

// The old handle is freed before taking the other's, and a self-move changes nothing.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (m_handle != nullptr) {
      curl_easy_cleanup(static_cast<CURL*>(m_handle));
    }
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

Result<Response> Client::send(const Request& request) {
  // The request is checked before the handle is touched, so a refused request leaves it as it was.
  if (auto refused = header_refusal(request)) {
    return fail(std::move(*refused));
  }
  auto* curl = static_cast<CURL*>(m_handle);
  // Clears every option the previous request set on the reused handle.
  curl_easy_reset(curl);
  if (request.addresses == Request::Addresses::secure_or_loopback &&
      !is_secure_or_loopback(request.url)) {
    return fail(refusal(request.url));
  }
  Response response;
  Transfer transfer{.curl = curl, .request = &request, .response = &response};
  HeaderList headers;
  // Each header becomes one "name: value" line; the copies curl keeps are wiped by HeaderList.
  for (const auto& [name, value] : request.headers) {
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
  }
  for (const auto& line : request.secret_headers) {
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  // No "Expect: 100-continue" pause on posts.
  headers.list = curl_slist_append(headers.list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Whatever the address says, nothing but HTTP is spoken: no file, ftp or other scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  }
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  // No signals are used for timeouts, which multithreaded use of curl needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A timeout of 0 is no overall limit in curl; the stall check below relies on that.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // curl ends the transfer with CURLE_OPERATION_TIMEDOUT when it receives fewer than
  // bytes_per_second for the given time.
  if (request.low_speed_limit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit->bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed_limit->time.count()));
  }
  if (request.receive_buffer_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);
  }
  // A redirect from https to http is refused by curl with CURLE_UNSUPPORTED_PROTOCOL, even to a
  // loopback address that redirect_allowed accepts.
  if (request.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    // A secure start never continues in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.url.starts_with("https://") ? "https" : "http,https");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_request_ready);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  // POSTFIELDS is sent as given, never copied by curl.
  const std::string_view body =
      request.secret_body.empty() ? std::string_view(request.body) : request.secret_body.view();
  // GET is set explicitly since the reset leaves the method to curl's default; other methods get a
  // body only when it is non-empty.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  // Blocks until the transfer ends; the request and the Transfer must stay alive until it returns.
  const CURLcode rc = curl_easy_perform(curl);
  // The request's own data must not outlive this call inside the reused handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Filled for every outcome, but returned only with a successful Response.
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  response.redirects = static_cast<int>(redirects);
  if (const char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    response.effective_url = effective;
  }
  // Checked first: the abort it caused surfaces from curl as a plain write error.
  if (transfer.over_cap) {
    return fail(fmt::format("{}{} bytes", too_large_prefix, request.max_body_bytes));
  }
  // A write error after an error page was cut is the planned stop, and the answer is returned with
  // its shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.error_page_cut)) {
    // A refused Location also ends as a write error, so it is checked before curl's code is read.
    if (!transfer.refused_redirect.empty()) {
      return fail("redirect " + refusal(transfer.refused_redirect));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return fail("cancelled");
    }
    // The start itself is https here, so only a redirect can name a refused scheme.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.follow_redirects &&
        request.url.starts_with("https://")) {
      return fail("refused a redirect away from https");
    }
    // A stall is a connection that answers too slowly; a connection not yet made (an earlier
    // hop's counts not included) timed out connecting, as curl says.
    const bool connected = transfer.requests_sent > transfer.redirects_followed;
    // Only without an overall timeout can a timeout on a connected transfer come from the
    // low-speed limit; any other timeout keeps curl's own text.
    if (rc == CURLE_OPERATION_TIMEDOUT && request.low_speed_limit && request.timeout.count() == 0 &&
        connected) {
      return fail(fmt::format("stalled: less than {} bytes per second for {} seconds",
                              request.low_speed_limit->bytes_per_second,
                              request.low_speed_limit->time.count()));
    }
    if (rc == CURLE_WRITE_ERROR && transfer.aborted_by_body) {
      return fail("aborted by the receiver");
    }
    return fail(curl_easy_strerror(rc));
  }
  // The status of the last hop, after any redirects.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace orrery::http
