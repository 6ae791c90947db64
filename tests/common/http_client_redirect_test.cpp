#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orrery::http {
namespace {

using namespace std::chrono_literals;

// "/hop/N" redirects N more times before "/end" answers; "/moved?to=X" redirects to X; "/trickle"
// sends a steady slow body;
// "/stall" sends one piece and then nothing.
class RedirectServer {
 public:
  RedirectServer() {
    m_server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      // Relative and absolute locations, and the usual redirect statuses, in turn.
      const int statuses[] = {302, 301, 307, 308, 303};
      res.status = statuses[left % 5];
      const std::string next = left > 1 ? "/hop/" + std::to_string(left - 1) : "/end";
      res.set_header("Location", left % 2 == 0 ? next : url(next));
      res.set_content("moved", "text/plain");
    });
    m_server.Get("/moved", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), 302);
    });
    m_server.Get("/end", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("arrived", "text/plain");
    });
    m_server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 30 * 4096) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(100ms);
                                         const std::string piece(4096, 't');
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    m_server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100'000, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   // Holds the body back until the test ends.
                                   for (int i = 0; i < 300 && !m_stopping; ++i) {
                                     std::this_thread::sleep_for(100ms);
                                   }
                                   return false;
                                 }
                                 const std::string piece(1000, 's');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~RedirectServer() {
    m_stopping = true;
    m_server.stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  httplib::Server m_server;
  std::atomic<bool> m_stopping{false};
  int m_port = 0;
  std::thread m_thread;
};

// A loopback host that takes every connection and never says a word, so a TLS handshake with it
// never ends.
class SilentHost {
 public:
  SilentHost() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      while (!m_stopping) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 1) {
          if (const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); peer >= 0) {
            m_peers.push_back(peer);
            ++m_connections;
          }
        }
      }
    });
  }
  ~SilentHost() {
    m_stopping = true;
    m_thread.join();
    for (const int peer : m_peers) {
      ::close(peer);
    }
    ::close(m_fd);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::size_t connections() const { return m_connections.load(); }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::vector<int> m_peers;  // only the accepting thread's until it ends
  std::atomic<std::size_t> m_connections{0};
  std::thread m_thread;
};

// Connecting and stalling are told apart per connection: an earlier hop's connection does not make
// a handshake that never ends a stall, and a body that stops after a redirect still is one.
TEST(HttpLowSpeed, AConnectionNeverMadeTimesOutAsCurlSaysWithOrWithoutARedirect) {
  RedirectServer server;
  SilentHost silent;
  struct Case {
    const char* name;
    std::string url;
    std::chrono::seconds stall_time;
    std::string error;
  };
  const Case cases[] = {
      {"a TLS host that never answers", silent.url("/pkg"), 60s, "Timeout was reached"},
      {"the same behind a redirect", server.url("/moved?to=" + silent.url("/pkg")), 60s,
       "Timeout was reached"},
      {"a body that stops behind a redirect", server.url("/moved?to=" + server.url("/stall")), 1s,
       "stalled: less than 1024 bytes per second for 1 seconds"},
  };
  auto client = Client::create();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request::get(c.url, 0ms);
    request.follow_redirects = true;
    request.addresses = Request::Addresses::secure_or_loopback;
    request.connect_timeout = 2s;
    request.low_speed_limit =
        Request::LowSpeedLimit{.bytes_per_second = 1024, .time = c.stall_time};
    const auto start = std::chrono::steady_clock::now();
    const auto response = client->send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
    EXPECT_LT(took, 10s);
  }
  EXPECT_EQ(silent.connections(), 2u);
}

TEST(HttpRedirects, FollowsUpToFiveAndNoMore) {
  RedirectServer server;
  auto client = Client::create();
  ASSERT_TRUE(client);
  struct Case {
    int hops;
    bool follow;
    long status;
    const char* body;
  };
  const Case cases[] = {
      {1, true, 200, "arrived"},
      {4, true, 200, "arrived"},
      {5, true, 200, "arrived"},
      {1, false, 301, "moved"},
  };
  for (const auto& c : cases) {
    auto request = Request::get(server.url("/hop/" + std::to_string(c.hops)), 5s);
    request.follow_redirects = c.follow;
    const auto response = client->send(request);
    ASSERT_TRUE(response) << c.hops << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.hops;
    EXPECT_EQ(response->body, c.body) << c.hops;
    if (c.follow) {
      EXPECT_EQ(response->redirects, c.hops);
      EXPECT_EQ(response->effective_url, server.url("/end"));
    }
  }
  auto too_far = Request::get(server.url("/hop/6"), 5s);
  too_far.follow_redirects = true;
  const auto refused = client->send(too_far);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("redirect"), std::string::npos) << refused.error();
}

TEST(HttpLowSpeed, AStalledBodyFailsWithinTheLimitWithoutATotalCap) {
  RedirectServer server;
  auto client = Client::create();
  auto request = Request::get(server.url("/stall"), 0ms);
  request.connect_timeout = 2s;
  request.low_speed_limit = Request::LowSpeedLimit{.bytes_per_second = 1024, .time = 1s};
  std::size_t received = 0;
  request.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto response = client->send(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "stalled: less than 1024 bytes per second for 1 seconds");
  EXPECT_EQ(received, 1000u);
  // curl averages the rate over a few seconds; the server would have held out for 30.
  EXPECT_LT(took, 8s);
}

TEST(HttpLowSpeed, ASlowButSteadyBodyIsNotCut) {
  RedirectServer server;
  auto client = Client::create();
  auto request = Request::get(server.url("/trickle"), 0ms);
  // A window wide enough that a busy machine's scheduling gaps never look like a stall.
  request.low_speed_limit = Request::LowSpeedLimit{.bytes_per_second = 1024, .time = 2s};
  const auto start = std::chrono::steady_clock::now();
  const auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body.size(), 30u * 4096);
  // Longer than the stall window: only a stall ends a transfer, not its length.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace orrery::http
