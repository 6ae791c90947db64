#pragma once

// A small web server on a loopback address that a test starts: it records every request and
// answers each path with the page a test gives; "/redirect?to=X" answers with a 302 to X, or
// with another code given as "&code=N".

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orrery::test {

class LoopbackServer {
 public:
  // Answers a request in full: status, headers and body are the handler's.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer(const std::string& host, std::function<std::string(const std::string&)> page_for)
      : LoopbackServer(
            host, Handler([page_for](const httplib::Request& req, httplib::Response& res) {
              if (req.path == "/redirect") {
                res.set_redirect(
                    req.get_param_value("to"),
                    req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302);
                return;
              }
              res.set_content(page_for(req.path), "text/html");
            })) {}

  LoopbackServer(const std::string& host, Handler handler) : m_host(host) {
    const auto serve = [this, handler](const httplib::Request& req, httplib::Response& res) {
      note(req.method + " " + req.path + (req.body.empty() ? "" : " " + req.body));
      handler(req, res);
    };
    m_server.Get(".*", serve);
    m_server.Post(".*", serve);
    m_port = m_server.bind_to_any_port(host);
    // Bound means listening: connections wait in the queue until the loop takes them.
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~LoopbackServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string origin() const { return "http://" + m_host + ":" + std::to_string(m_port); }
  int port() const { return m_port; }
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  bool saw(const std::string& prefix) const {
    for (const auto& line : seen()) {
      if (line.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }

 private:
  void note(std::string line) {
    std::lock_guard lock(m_mutex);
    m_seen.push_back(std::move(line));
  }
  std::string m_host;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

}  // namespace orrery::test
