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

}  // namespace
}  // namespace orrery::http
