/*
 * Runs a loopback HTTP listener that one background thread serves, one connection at a time.
 * `serve` polls the listener with a 50 ms timeout so it sees the stop flag the destructor sets,
 * then accepts and counts each connection. `answer` reads up to the blank line ending the request
 * head, stores the first line under the mutex and writes one fixed reply carrying `Connection:
 * close`. The test thread reads the stored lines and the count through `request_lines` and
 * `connections`, and the mutex and the atomic keep those reads apart from the server thread.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/loopback_listener.hpp"

namespace orrery::test {

// A forward proxy on loopback that answers every request itself with `body` and records the
// request line of each, so a test can see what went through a proxy and what did not.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::string body, std::string content_type = "application/json")
      : m_body(std::move(body)), m_content_type(std::move(content_type)) {
    // The listener and port must be set before the thread starts, because `serve` reads
    // `m_listener` from its first pass.
    m_listener = listen_on_loopback(8, m_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    // The flag is seen within one 50 ms poll, but a connection in progress can hold `join` for up
    // to 2 s per read. The listener is closed only after `join`, so the thread never polls a
    // closed descriptor.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
  std::vector<std::string> request_lines() const {
    const std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // Every connection accepted, also one that never sent a request (a client of another protocol).
  int connections() const { return m_connections.load(); }

 private:
  void serve() {
    while (!m_stop) {
      pollfd waiting{m_listener, POLLIN, 0};
      // A timeout or a poll error means nothing to accept, and the loop goes back to check
      // `m_stop`.
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      // The count goes up before any bytes are read, so a client that never sends a head still
      // counts here but leaves no request line.
      ++m_connections;
      answer(connection);
      ::close(connection);
    }
  }
  void answer(int connection) {
    std::string head;
    char buffer[4096];
    // Reading stops at the first blank line and any body after it is left unread. Silence for 2 s
    // or a closed peer records nothing and sends no reply.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 2000) <= 0) {
        return;
      }
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      const std::lock_guard lock(m_mutex);
      m_lines.push_back(head.substr(0, head.find("\r\n")));
    }
    // The length is the byte size of `m_body`, so a body of `{}` is announced as `Content-Length:
    // 2`.
    const auto reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        m_content_type, m_body.size(), m_body);
    (void)!::write(connection, reply.data(), reply.size());
  }

  std::string m_body;
  std::string m_content_type;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::thread m_thread;
};

}  // namespace orrery::test
