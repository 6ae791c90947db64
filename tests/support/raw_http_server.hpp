#pragma once

// A web server on loopback that keeps the head of every request exactly as the bytes came, so a
// test sees every header line that was sent, and answers each path with bytes the test scripts:
// a body of any size, with or without its length announced.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/loopback_listener.hpp"

namespace orrery::test {

class RawHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // The body is sent this many times over, one copy after another.
    std::size_t repeat = 1;
    // Without a Content-Length the body ends with the connection.
    bool announce_length = true;
  };
  struct Seen {
    std::string path;
    // The request head as received, up to the blank line.
    std::string head;
    // The name of each header line, in the order sent.
    std::vector<std::string> header_names;
  };

  RawHttpServer() {
    m_listener = listen_on_loopback(16, m_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }

  // The answer to every request for `path` (its query left out) from now on; unscripted paths
  // get a 404.
  void answer(const std::string& path, Answer answer) {
    const std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(answer);
  }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : seen()) {
      n += request.path == path ? 1 : 0;
    }
    return n;
  }
  void forget() {
    const std::lock_guard lock(m_mutex);
    m_seen.clear();
  }

 private:
  void serve() {
    while (!m_stop) {
      pollfd waiting{m_listener, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      handle(connection);
      ::close(connection);
    }
  }

  bool read_more(int connection, std::string& into) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 2000) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  static Seen parse_head(const std::string& head) {
    Seen seen;
    seen.head = head;
    const auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto path_start = request_line.find(' ') + 1;
    const auto path_end = request_line.find_first_of(" ?", path_start);
    seen.path = request_line.substr(path_start, path_end - path_start);
    for (auto at = line_end + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      if (!line.empty()) {
        seen.header_names.push_back(line.substr(0, line.find(':')));
      }
      at = end == std::string::npos ? head.size() : end + 2;
    }
    return seen;
  }

  static std::size_t announced_length(const std::string& head) {
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (const auto at = head.find(name); at != std::string::npos) {
        return std::stoul(head.substr(at + std::string(name).size()));
      }
    }
    return 0;
  }

  static bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void handle(int connection) {
    std::string received;
    while (received.find("\r\n\r\n") == std::string::npos) {
      if (!read_more(connection, received)) {
        return;
      }
    }
    const auto head_end = received.find("\r\n\r\n") + 2;
    Seen seen = parse_head(received.substr(0, head_end));
    // The whole body is read, so that closing does not reset the connection under the answer.
    const std::size_t body_length = announced_length(seen.head);
    while (received.size() < head_end + 2 + body_length) {
      if (!read_more(connection, received)) {
        break;
      }
    }
    Answer answer{404, "not scripted"};
    {
      const std::lock_guard lock(m_mutex);
      if (const auto it = m_answers.find(seen.path); it != m_answers.end()) {
        answer = it->second;
      }
      m_seen.push_back(std::move(seen));
    }
    std::string head =
        fmt::format("HTTP/1.1 {} Answer\r\nContent-Type: application/json\r\n", answer.status);
    if (answer.announce_length) {
      head += fmt::format("Content-Length: {}\r\n", answer.body.size() * answer.repeat);
    }
    head += "Connection: close\r\n\r\n";
    if (!send_all(connection, head)) {
      return;
    }
    for (std::size_t i = 0; i < answer.repeat; ++i) {
      if (!send_all(connection, answer.body)) {
        return;
      }
    }
  }

  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::vector<Seen> m_seen;
  std::thread m_thread;
};

}  // namespace orrery::test
