// A small stand-in for the loom runtime: announces its port and token, answers its health check
// and a token-checked shutdown, and serves a page.

#include <httplib.h>

#include <cstdio>
#include <random>
#include <string>

#include <fmt/core.h>

namespace {

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) {
    token.push_back("0123456789abcdef"[nibble(device)]);
  }
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") {
      port = std::atoi(argv[i + 1]);
    }
  }
  const std::string token = random_token();
  httplib::Server server;
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/api/shutdown", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Loom-Token") != token) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
    server.stop();
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Loom</title><h1>Loom runtime</h1>", "text/html");
  });
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("LISTEN_PORT=%d\nLoom token: %s\n", bound, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
