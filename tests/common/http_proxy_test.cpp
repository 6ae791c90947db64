#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "preferences/updater_facility.hpp"
#include "support/recording_proxy.hpp"
#include "support/test_support.hpp"

namespace orrery::http {
namespace {

using namespace std::chrono_literals;
using test::RecordingProxy;
using test::ScopedEnv;

// Every proxy variable libcurl reads, pointed at `proxy`, and no exceptions.
struct ProxyEnvironment {
  explicit ProxyEnvironment(const std::string& proxy)
      : http("http_proxy", proxy),
        https("HTTPS_PROXY", proxy),
        https_lower("https_proxy", proxy),
        all("ALL_PROXY", proxy),
        all_lower("all_proxy", proxy),
        no("no_proxy", std::nullopt),
        no_upper("NO_PROXY", std::nullopt) {}
  ScopedEnv http, https, https_lower, all, all_lower, no, no_upper;
};

// A loopback server on both address families.
class LoopbackServer {
 public:
  explicit LoopbackServer(const char* host) {
    m_server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
    m_port = m_server.bind_to_any_port(host);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~LoopbackServer() {
    m_server.stop();
    m_thread.join();
  }
  int port() const { return m_port; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

TEST(HttpProxy, LoopbackRequestsNeverGoThroughAProxy) {
  RecordingProxy proxy("from the proxy");
  LoopbackServer v4("127.0.0.1");
  LoopbackServer v6("::1");
  struct Case {
    std::string proxy;
    std::string url;
  };
  const std::string dead = fmt::format("http://127.0.0.1:{}", test::dead_port());
  const Case cases[] = {
      {dead, fmt::format("http://127.0.0.1:{}/api/health", v4.port())},
      {dead, fmt::format("http://localhost:{}/api/health", v4.port())},
      {dead, fmt::format("http://[::1]:{}/api/health", v6.port())},
      {proxy.url(), fmt::format("http://127.0.0.1:{}/api/health", v4.port())},
      {proxy.url(), fmt::format("http://[::1]:{}/api/health", v6.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    const ProxyEnvironment env(c.proxy);
    auto client = Client::create();
    ASSERT_TRUE(client);
    const auto response = client->send(Request::get(c.url, 5s));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "direct");
  }
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(HttpProxy, OutsideHostsGoThroughTheUsersProxy) {
  RecordingProxy proxy("from the proxy");
  const ProxyEnvironment env(proxy.url());
  auto client = Client::create();
  ASSERT_TRUE(client);
  const auto response =
      client->send(Request::get("http://updates.example.invalid/desktop/latest.json", 5s));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "from the proxy");
  EXPECT_EQ(
      proxy.request_lines(),
      std::vector<std::string>{"GET http://updates.example.invalid/desktop/latest.json HTTP/1.1"});
}

TEST(HttpProxy, TheUsersOwnExceptionsStillHold) {
  RecordingProxy proxy("from the proxy");
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(name);
    const ProxyEnvironment env(proxy.url());
    const ScopedEnv exception(name, "example.invalid");
    auto client = Client::create();
    ASSERT_TRUE(client);
    // Asked directly, a made-up host cannot be found.
    EXPECT_FALSE(client->send(Request::get("http://updates.example.invalid/latest.json", 5s)));
  }
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(HttpProxy, TheUpdateCheckReachesAMadeUpHostThroughTheProxy) {
  RecordingProxy proxy("{}");
  const ProxyEnvironment env(proxy.url());
  framework::UpdaterConfig config;
  config.endpoints = {"https://updates.example.invalid/desktop/latest.json"};
  // The proxy answers the tunnel request itself and speaks no TLS, so the check fails; what
  // matters is that it went through the proxy.
  EXPECT_FALSE(preferences::fetch_release(config, "1.0.0", preferences::UpdaterOptions{}));
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT updates.example.invalid:443 HTTP/1.1");
}

}  // namespace
}  // namespace orrery::http
