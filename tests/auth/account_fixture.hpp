#pragma once

// Shared pieces of the account tests: a token store in memory, a fake server on loopback and a
// way to run one task to its end.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "auth/endpoints.hpp"
#include "auth/token_store.hpp"
#include "common/guarded.hpp"
#include "framework/tasks.hpp"
#include "logging.hpp"
#include "support/test_support.hpp"

namespace orrery::auth::test_support {

class MemoryTokenStore final : public TokenStore {
 public:
  Result<std::optional<SecretString>> load() override {
    if (fail_load) {
      return fail("keyring backend error: " + *fail_load);
    }
    return m_token.copy();
  }
  Result<void> store(const SecretString& token) override {
    if (fail_store) {
      return fail("keyring backend error: " + *fail_store);
    }
    m_token.with([&](auto& held) { held = token; });
    return {};
  }
  Result<void> remove() override {
    if (fail_remove) {
      return fail("keyring backend error: " + *fail_remove);
    }
    m_token.with([](auto& held) { held.reset(); });
    return {};
  }
  std::optional<std::string> held() const {
    auto token = m_token.copy();
    return token ? std::optional<std::string>(std::string(token->view())) : std::nullopt;
  }

  std::optional<std::string> fail_load;
  std::optional<std::string> fail_store;
  std::optional<std::string> fail_remove;

 private:
  Guarded<std::optional<SecretString>> m_token;
};

// Installs a fresh in-memory store for the life of the object.
struct ScopedMemoryStore {
  ScopedMemoryStore() : store(std::make_shared<MemoryTokenStore>()) { set_token_store(store); }
  ~ScopedMemoryStore() { set_token_store(nullptr); }
  std::shared_ptr<MemoryTokenStore> store;
};

// An httplib server on a free loopback port, serving from its own thread.
class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() { stop(); }
  httplib::Server& server() { return m_server; }
  void start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would hang.
    orrery::test::wait_until([this] { return m_server.is_running(); });
  }
  void stop() {
    m_server.stop();
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Every endpoint of the account at this server.
  Endpoints endpoints() const { return Endpoints{base(), base(), base()}; }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
};

// A loopback address that refuses connections.
inline Endpoints unreachable_endpoints() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  return Endpoints{base, base, base};
}

template <class T>
T run_task(framework::Task<T> task) {
  auto wrapper = [](framework::Task<T> inner) -> framework::Task<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *framework::tasks().block_on(wrapper(std::move(task)));
}

// Log records written while the object lives, read back from its file.
class CapturedLog {
 public:
  CapturedLog() {
    auto sink = logging::FileSink::open(m_dir.path(), "orrery");
    if (sink) {
      logging::install_sink(std::move(*sink));
    }
  }
  ~CapturedLog() { logging::install_sink(nullptr); }
  std::string text() const { return orrery::test::read_file(m_dir.path() / "orrery.log"); }

 private:
  orrery::test::TempDir m_dir;
};

}  // namespace orrery::auth::test_support
