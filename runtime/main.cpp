// A small stand-in for the loom runtime: announces its port and token, keeps its lock file,
// answers its health check and a token-checked shutdown, and serves the main page. Environment
// knobs (knobs.hpp) make it misbehave for tests.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "knobs.hpp"
#include "lock_file.hpp"
#include "pages.hpp"
#include "server.hpp"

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

int requested_port(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") {
      return std::atoi(argv[i + 1]);
    }
  }
  return 0;
}

// A runtime started by a shell ends with it, so a shell that dies leaves nothing behind.
void tie_to_parent(const standin::Knobs& knobs) {
  if (knobs.source != "app-shell" || !knobs.parent_pid || *knobs.parent_pid != ::getppid()) {
    return;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != *knobs.parent_pid) {
    std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals are taken by one thread, so that they end the server cleanly and the
  // lock file is removed.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&stop_signals, signo);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto knobs = standin::read_knobs();
  tie_to_parent(knobs);

  for (int i = 1; i <= knobs.stderr_lines; ++i) {
    std::fprintf(stderr, "stand-in error line %d\n", i);
  }
  std::fflush(stderr);
  if (knobs.exit_before_port) {
    return *knobs.exit_before_port;
  }
  if (knobs.hang_before_port) {
    for (;;) {
      ::pause();
    }
  }

  const std::string token = random_token();
  httplib::Server server;
  std::optional<standin::LockFile> lock;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  const auto request_stop = [&server, &stopping, &finished, &lock] {
    if (stopping.exchange(true)) {
      return;
    }
    std::thread([&server, &finished, &lock] {
      // Let the answer leave before the listener closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.stop();
      // Open keep-alive connections (a web view's) would hold the server's workers for seconds;
      // a runtime asked to stop ends promptly.
      for (int i = 0; i < 10 && !finished.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!finished.load()) {
        if (lock) {
          std::error_code ec;
          std::filesystem::remove(lock->path(), ec);
        }
        std::_Exit(0);
      }
    }).detach();
  };
  standin::install_routes(server, knobs, token, standin::find_ui_dist(knobs.ui_dist), request_stop);

  const int port = requested_port(argc, argv);
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  if (auto written = standin::LockFile::write(bound, knobs.source)) {
    lock.emplace(std::move(*written));
  }
  if (!lock) {
    std::fprintf(stderr, "could not write the lock file\n");
  }

  std::thread([stop_signals, request_stop] {
    int signo = 0;
    sigwait(&stop_signals, &signo);
    request_stop();
  }).detach();
  if (knobs.crash_after_ms) {
    std::thread([delay = *knobs.crash_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::fprintf(stderr, "stand-in crashing on purpose\n");
      std::fflush(stderr);
      std::_Exit(70);
    }).detach();
  }

  standin::record(knobs, "started pid=" + std::to_string(::getpid()) + " token=" + token);
  // The token comes first: a shell hands the port on as soon as it reads it, and a stop right
  // after must already know the token.
  std::printf("Loom token: %s\nLISTEN_PORT=%d\n", token.c_str(), bound);
  std::fflush(stdout);
  if (knobs.record_times) {
    standin::record(knobs, "announced");
  }
  server.listen_after_bind();
  finished = true;
  return 0;
}
