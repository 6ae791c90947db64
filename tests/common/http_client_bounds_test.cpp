#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include "support/raw_http_server.hpp"

// The client's own guards on what a request carries and how much of an answer it takes in,
// against a server that records the raw bytes of each request.

namespace orrery::http {
namespace {

using namespace std::chrono_literals;
using orrery::test::RawHttpServer;

// Every value that becomes part of the request head refuses a control character, whoever set it;
// nothing reaches the server.
TEST(HttpClientBounds, ControlCharactersNeverReachTheRequestHead) {
  RawHttpServer server;
  server.answer("/p", {200, "ok"});
  struct Case {
    std::string what;
    std::function<void(Request&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"line break in a value",
       [](Request& r) { r.headers.emplace_back("Accept", "a\r\nX-Injected: yes"); },
       "refused: the Accept header holds a control character"},
      {"lone line feed", [](Request& r) { r.headers.emplace_back("Accept", "a\nX-Injected: yes"); },
       "refused: the Accept header holds a control character"},
      {"nul", [](Request& r) { r.headers.emplace_back("Accept", std::string("a\0b", 3)); },
       "refused: the Accept header holds a control character"},
      {"tab", [](Request& r) { r.headers.emplace_back("Accept", "a\tb"); },
       "refused: the Accept header holds a control character"},
      {"delete", [](Request& r) { r.headers.emplace_back("Accept", "a\x7f"); },
       "refused: the Accept header holds a control character"},
      {"a name with a colon",
       [](Request& r) { r.headers.emplace_back("X-Injected: yes\r\nAccept", "a"); },
       "refused: `X-Injected: yes??Accept` is not a header name"},
      {"a name with a blank", [](Request& r) { r.headers.emplace_back("X Y", "a"); },
       "refused: `X Y` is not a header name"},
      {"an empty name", [](Request& r) { r.headers.emplace_back("", "a"); },
       "refused: `` is not a header name"},
      {"a bearer token with a line break",
       [](Request& r) { r.set_bearer(SecretString("gho_X\r\nX-Injected: yes")); },
       "refused: the Authorization header holds a control character"},
      {"a user agent with a line break", [](Request& r) { r.user_agent = "ua\r\nX-Injected: yes"; },
       "refused: the User-Agent header holds a control character"},
      {"a method with a line break", [](Request& r) { r.method = "GET\r\nX-Injected:"; },
       "refused: the method is not a single word"},
      {"an address with a line break", [](Request& r) { r.url += "\r\nX-Injected: yes"; },
       "refused: the address holds a control character"},
  };
  auto client = Client::create();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    auto request = Request::get(server.origin() + "/p", 2s);
    c.spoil(request);
    const auto response = client->send(request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error(), c.error) << c.what;
  }
  EXPECT_TRUE(server.seen().empty());

  // The same client still sends a clean request, with exactly the headers asked for.
  auto request = Request::get(server.origin() + "/p", 2s);
  request.headers.emplace_back("Accept", "application/json");
  request.set_bearer(SecretString("gho_ok"));
  request.user_agent = "ua/1";
  const auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header_names,
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization"}));
}

// A capped answer is cut while it arrives, announced or not; an error page keeps its first bytes.
TEST(HttpClientBounds, AnswersAreCutAtTheirCaps) {
  RawHttpServer server;
  auto client = Client::create();
  ASSERT_TRUE(client);
  struct Case {
    std::string what;
    RawHttpServer::Answer answer;
    std::string outcome;
  };
  const std::string piece(64 * 1024, 'x');
  const Case cases[] = {
      {"at the cap", {200, std::string(answer_cap, 'x')}, "200 1048576"},
      {"one byte over, announced",
       {200, std::string(answer_cap + 1, 'x')},
       "answer larger than 1048576 bytes"},
      {"over, as it arrives", {200, piece, 1000, false}, "answer larger than 1048576 bytes"},
      {"an error page without end", {500, piece, 1000, false}, "500 4096"},
      {"a short error page", {404, "gone"}, "404 4"},
  };
  for (const auto& c : cases) {
    server.answer("/p", c.answer);
    auto request = Request::get(server.origin() + "/p", 10s);
    request.cap_answer();
    const auto response = client->send(request);
    EXPECT_EQ(response
                  ? std::to_string(response->status) + " " + std::to_string(response->body.size())
                  : response.error(),
              c.outcome)
        << c.what;
    EXPECT_EQ(!response && is_too_large(response.error()), c.outcome.starts_with("answer"));
  }
}

TEST(HttpClientBounds, QuotedBodiesAreShortEscapedAndMarkedWhenCut) {
  struct Case {
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {"<html>busy</html>", "<html>busy</html>"},
      {"a\r\nb\x1b[2J", "a\\u{000D}\\u{000A}b\\u{001B}[2J"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {std::string(quoted_body_cap, 'y'), std::string(quoted_body_cap, 'y')},
      {std::string(quoted_body_cap + 1, 'y'), std::string(quoted_body_cap, 'y') + "\u2026"},
      // A character is never split at the cut.
      {std::string(quoted_body_cap - 1, 'y') + "\u00e9",
       std::string(quoted_body_cap - 1, 'y') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_body(c.body), c.quoted) << c.body.substr(0, 20);
  }
  // Each control character quoted costs eight bytes at most, whatever the page.
  EXPECT_LE(quoted_body(std::string(100 * 1024, '\n')).size(), 8 * quoted_body_cap + 3);
}

}  // namespace
}  // namespace orrery::http
