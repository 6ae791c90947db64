#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace orrery::http {
namespace {

using namespace std::chrono_literals;

// A loopback server on a free port, run on a thread of its own.
class FakeServer {
 public:
  FakeServer() {
    m_server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + "|" + req.get_header_value("User-Agent"),
                      "text/plain");
    });
    m_server.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content("got:" + req.body, "text/plain");
    });
    m_server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    m_server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~FakeServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

TEST(HttpClient, SendsHeadersAndUserAgent) {
  FakeServer server;
  auto client = Client::create();
  ASSERT_TRUE(client);
  auto request = Request::get(server.url("/echo"), 2s);
  request.headers.emplace_back("X-Test", "value");
  request.user_agent = "orrery-desktop/1.0.68";
  const auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "value|orrery-desktop/1.0.68");
}

TEST(HttpClient, PostsABodyAndReportsTheStatus) {
  FakeServer server;
  auto client = Client::create();
  auto request = Request::post(server.url("/post"), 2s);
  request.body = "payload";
  const auto response = client->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "got:payload");
}

TEST(HttpClient, TheTotalTimeoutBoundsTheCall) {
  FakeServer server;
  auto client = Client::create();
  const auto start = std::chrono::steady_clock::now();
  const auto response = client->send(Request::get(server.url("/slow"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("imeout"), std::string::npos) << response.error();
}

TEST(HttpClient, CancellationAbortsTheTransfer) {
  FakeServer server;
  auto client = Client::create();
  auto request = Request::get(server.url("/slow"), 10s);
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([flag = request.cancel] {
    std::this_thread::sleep_for(200ms);
    *flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto response = client->send(request);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "cancelled");
}

TEST(HttpClient, StreamsTheBodyAndMayStopIt) {
  FakeServer server;
  auto client = Client::create();
  auto request = Request::get(server.url("/big"), 5s);
  std::size_t seen = 0;
  request.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return seen < 1000;
  };
  const auto response = client->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "aborted by the receiver");
  EXPECT_GE(seen, 1000u);
  EXPECT_LT(seen, std::size_t{1} << 20);
}

TEST(HttpClient, NoServerGivesCurlsText) {
  auto client = Client::create();
  const auto response = client->send(Request::get("http://127.0.0.1:1/", 1s));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().empty());
}

// The rule names what is allowed (https, or plain http to a loopback host) and refuses the rest,
// spellings that only begin like a loopback host among them.
TEST(AddressRule, OnlyHttpsOrPlainHttpToALoopbackHostPasses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://releases.example.com/desktop/latest.json", true},
      {"http://127.0.0.1:8080/pkg", true},
      {"http://127.9.8.7/pkg", true},
      {"http://localhost/pkg", true},
      {"http://LocalHost:9/pkg", true},
      {"http://[::1]:9/pkg", true},
      {"http://localhost.evil.test/pkg", false},
      {"http://localhostx/pkg", false},
      {"http://localhost.:9/pkg", false},
      {"http://127.0.0.1.nip.io/pkg", false},
      {"http://127.0.0.1@evil.test/pkg", false},
      {"http://evil.test/localhost", false},
      {"http://0.0.0.0/pkg", false},
      {"http://[::ffff:10.0.0.1]/pkg", false},
      {"http://10.0.0.1/pkg", false},
      {"ftp://127.0.0.1/pkg", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_secure_or_loopback(c.url), c.allowed) << c.url;
  }
}

// The client applies the rule itself, whoever calls it: a refused address is never connected to,
// and an allowed loopback one is fetched.
TEST(AddressRule, TheClientRefusesWhatTheRuleRefusesBeforeConnecting) {
  FakeServer server;
  const std::string port = server.url("").substr(server.url("").rfind(':') + 1);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost.evil.test:" + port + "/echo", false},
      {"http://localhostx:" + port + "/echo", false},
      {"http://127.0.0.1.nip.io:" + port + "/echo", false},
      {"http://0.0.0.0:" + port + "/echo", false},
      {"http://127.0.0.1:" + port + "/echo", true},
      {"http://LOCALHOST:" + port + "/echo", true},
  };
  auto client = Client::create();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = Request::get(c.url, 5s);
    request.addresses = Request::Addresses::secure_or_loopback;
    const auto response = client->send(request);
    if (c.allowed) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->status, 200);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(),
                "refused " + c.url + ": only https, or http to a loopback address");
    }
  }
}

TEST(AddressRule, MessagesShowAnAddressWithoutItsUserNamePasswordOrQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://deploy:S3CRET@127.0.0.1:9/pkg?token=t#f", "http://127.0.0.1:9/pkg"},
      {"https://deploy@releases.example.com/a@b", "https://releases.example.com/a@b"},
      {"https://a:b@c@releases.example.com", "https://releases.example.com"},
      {"https://releases.example.com/pkg?sig=x@y", "https://releases.example.com/pkg"},
      {"user:pw@host/pkg", "host/pkg"},
      {"http://host/\x1b[0m", "http://host/?[0m"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(shown_address(url), shown) << url;
  }
}

}  // namespace
}  // namespace orrery::http
