/*
 * Performs HTTP requests one at a time on a curl easy handle that Client owns and reuses. send
 * resets the handle and builds the header list. It then sets the timeouts, the proxy exceptions,
 * the redirect rules and the method, and performs the transfer. Three callbacks share a Transfer
 * on send's stack: on_write routes body data, on_header collects the headers of the last response,
 * and on_progress checks the cancel flag. Curl's failures are then mapped to short messages. Where
 * the code handles secret headers and response bodies, it zeroes them before their memory is
 * released.
 */
#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/env.hpp"

namespace orrery::http {
namespace {

void global_init_once() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made and is not thread-safe; call_once
  // makes a concurrent first create() wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Passed to every callback as user data. It lives on send's stack for exactly one
// curl_easy_perform.
struct Transfer {
  CURL* curl;
  const Request* request;
  Response* response;
  bool aborted_by_body = false;
};

// Appends like std::string::append, but a buffer left behind by growing is zeroed first.
void append_wiping(std::string& body, std::string_view data) {
  if (body.size() + data.size() > body.capacity()) {
    std::string grown;
    // Example: with capacity 16 and size 10, appending 10 bytes reserves max(32, 20) = 32, copies
    // the data, zeroes the old 10 bytes and swaps. The old buffer is then freed with grown.
    grown.reserve(std::max(body.capacity() * 2, body.size() + data.size()));
    grown.append(body);
    sodium_memzero(body.data(), body.size());
    body.swap(grown);
  }
  // After growing, the capacity covers the append, so std::string does not reallocate and leave an
  // unzeroed copy behind.
  body.append(data);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Each piece goes to exactly one place: on_chunk if it is set, otherwise on_body, otherwise the
  // response body.
  if (transfer->request->on_chunk) {
    Request::ChunkInfo info;
    // The status is read for each chunk, so the sink sees the current response's code;
    // content_length is left unset when curl reports it as unknown (-1).
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &info.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0) {
      info.content_length = static_cast<std::uint64_t>(length);
    }
    if (!transfer->request->on_chunk(std::string_view(data, bytes), info)) {
      transfer->aborted_by_body = true;
      // Returning fewer bytes than curl gave makes it fail with CURLE_WRITE_ERROR. The flag lets
      // send tell this case from other write errors.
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
  if (transfer->request->secret_response) {
    append_wiping(transfer->response->body, std::string_view(data, bytes));
  } else {
    transfer->response->body.append(data, bytes);
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Every status line starts a new header block, so after redirects or 1xx responses only the
  // final response's headers remain.
  if (line.starts_with("HTTP/")) {
    transfer->response->headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers, and any line without a colon, is skipped.
  if (colon == std::string_view::npos) {
    return bytes;
  }
  auto value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  // Example: "Content-Type:  text/html\r\n" gives the name "Content-Type" and the value
  // "text/html"; a value of only spaces becomes empty.
  value =
      first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
  transfer->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which send reports as
  // "cancelled".
  return transfer->request->cancel && transfer->request->cancel->load() ? 1 : 0;
}

// Loopback peers (the runtime, test fakes) are never reached through a proxy, whatever the
// environment says; the user's own exceptions still apply to every other host.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  auto user = platform::get_env("no_proxy");
  // The lowercase variable wins; the uppercase one is used only when the lowercase one is unset or
  // empty.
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
  ~HeaderList() {
    // Each copy is zeroed in place before curl_slist_free_all releases the list.
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) {
        sodium_memzero(node->data, std::strlen(node->data));
      }
    }
    curl_slist_free_all(list);
  }
};

}  // namespace

bool is_timeout(std::string_view error) {
  // This matches only errors that send passed on as curl's own text, so a "stalled" failure is not
  // counted as a timeout here.
  return error == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
}

Result<Client> Client::create() {
  global_init_once();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    return fail("curl_easy_init failed");
  }
  // The Client now owns the handle and frees it in its destructor.
  return Client(handle);
}

Client::~Client() {
  if (m_handle != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(m_handle));
  }
}

// The moved-from Client holds null, so its destructor skips cleanup.
Client::Client(Client&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (m_handle != nullptr) {
      curl_easy_cleanup(static_cast<CURL*>(m_handle));
    }
    // The current handle is freed first so it does not leak; the self-move check above keeps a
    // Client from freeing its own handle.
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

Result<Response> Client::send(const Request& request) {
  auto* curl = static_cast<CURL*>(m_handle);
  // The reset drops every option set by the previous send, so none of them leaks into this
  // request.
  curl_easy_reset(curl);
  Response response;
  Transfer transfer{curl, &request, &response};
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // Each header is joined as "name: value"; secret lines below are passed as they are, already
    // formed.
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
  }
  for (const auto& line : request.secret_headers) {
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  // No "Expect: 100-continue" pause on posts.
  headers.list = curl_slist_append(headers.list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps curl from using signals, which matters when transfers run on threads other than the main
  // one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A timeout of 0 means curl sets no overall limit, which the stall check below depends on.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // Curl aborts with a timeout error when the speed stays under bytes_per_second for the whole
  // time window.
  if (request.low_speed_limit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit->bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed_limit->time.count()));
  }
  if (request.receive_buffer_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);
  }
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
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this, curl never calls on_progress and cancellation is never checked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  // POSTFIELDS is sent as given, never copied by curl.
  const std::string_view body =
      request.secret_body.empty() ? std::string_view(request.body) : request.secret_body.view();
  // The method names are compared case-sensitively; any other method is sent with CUSTOMREQUEST
  // and carries the body only when one is given.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body's bytes belong to the request, which stays alive for the whole of this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  const CURLcode rc = curl_easy_perform(curl);
  // The request's own data must not outlive this call inside the reused handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  response.redirects = static_cast<int>(redirects);
  // The effective URL and the redirect count are read even on failure, so the response shows how
  // far the transfer got.
  if (const char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    response.effective_url = effective;
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return fail("cancelled");
    }
    // The start itself is https here, so only a redirect can name a refused scheme.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.follow_redirects &&
        request.url.starts_with("https://")) {
      return fail("refused a redirect away from https");
    }
    curl_off_t connected_after = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after);
    // With no overall timeout, a timeout here comes from the low-speed limit, while a connect
    // timeout is ruled out by a nonzero connect time. The value is in microseconds.
    if (rc == CURLE_OPERATION_TIMEDOUT && request.low_speed_limit && request.timeout.count() == 0 &&
        connected_after > 0) {
      return fail(fmt::format("stalled: less than {} bytes per second for {} seconds",
                              request.low_speed_limit->bytes_per_second,
                              request.low_speed_limit->time.count()));
    }
    if (rc == CURLE_WRITE_ERROR && transfer.aborted_by_body) {
      return fail("aborted by the receiver");
    }
    return fail(curl_easy_strerror(rc));
  }
  // The status is read only on success; an HTTP error code such as 404 still counts as a
  // successful response here.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace orrery::http
