// A small stand-in for the loom runtime: announces its port and token, keeps its lock file,
// answers its health check and a token-checked shutdown, and serves the main page. Environment
// knobs (knobs.hpp) make it misbehave for tests.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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

void apply_parent_knobs(const standin::Knobs& knobs) {
  if (knobs.clear_death_signal) {
    ::prctl(PR_SET_PDEATHSIG, 0);
  }
  if (knobs.watch_parent) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      std::_Exit(0);
    }
  }
}

// A helper that runs until it is killed, with the signal mask and actions a fresh process has,
// or with the termination signals ignored when `stubborn`.
[[noreturn]] void run_helper(bool stubborn) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(signo, stubborn ? SIG_IGN : SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) {
    ::pause();
  }
}

// A helper that keeps nothing of this process: an empty environment, and the termination
// signals ignored (which an exec keeps).
[[noreturn]] void run_bare_helper() {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(signo, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char name[] = "sleep";
  char forever[] = "infinity";
  char* const argv[] = {name, forever, nullptr};
  char* const envp[] = {nullptr};
  ::execve("/bin/sleep", argv, envp);
  std::_Exit(127);
}

// A process that, until this one ends, starts a short job every 100 ms through a starter that
// ends at once, as a runtime running detached jobs does. Called while this process has no other
// thread.
void start_detached_jobs() {
  if (::fork() != 0) {
    return;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    const pid_t starter = ::fork();
    if (starter == 0) {
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::_Exit(0);
    }
    if (starter > 0) {
      while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Called while this process has no other thread, so the forked children may use anything.
void start_helpers(const standin::Knobs& knobs) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    run_helper(knobs.stubborn_helpers);
  }
  if (helper > 0) {
    standin::record(knobs, "helper pid=" + std::to_string(helper));
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t detached = ::fork();
    if (detached == 0) {
      ::setsid();
      if (knobs.bare_helper) {
        run_bare_helper();
      }
      run_helper(knobs.stubborn_helpers);
    }
    if (detached > 0) {
      standin::record(knobs, "detached pid=" + std::to_string(detached));
    }
    std::_Exit(0);
  }
  if (middle > 0) {
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Waits for one of the blocked termination signals and records it.
void await_stop_signal(const sigset_t& stop_signals, const standin::Knobs& knobs) {
  int signo = 0;
  while (sigwait(&stop_signals, &signo) != 0) {
  }
  standin::record(knobs, "signal " + std::to_string(signo));
}

// What a stop shares with main. Whichever thread still holds it keeps it alive, so a stop that
// goes on after main has returned touches nothing of main's.
struct Shared {
  httplib::Server server;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  // Set before the server listens, read only by stops that come through it or after it.
  std::filesystem::path lock_path;
};

void request_stop(const std::shared_ptr<Shared>& shared) {
  if (shared->stopping.exchange(true)) {
    return;
  }
  std::thread([shared] {
    // Let the answer leave before the listener closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared->server.stop();
    // Open keep-alive connections (a web view's) would hold the server's workers for seconds;
    // a runtime asked to stop ends promptly.
    for (int i = 0; i < 10 && !shared->finished.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!shared->finished.load()) {
      std::error_code ec;
      std::filesystem::remove(shared->lock_path, ec);
      std::_Exit(0);
    }
  }).detach();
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
  apply_parent_knobs(knobs);
  if (knobs.helpers) {
    start_helpers(knobs);
  }
  if (knobs.detached_jobs) {
    start_detached_jobs();
  }

  for (int i = 1; i <= knobs.stderr_lines; ++i) {
    std::fprintf(stderr, "stand-in error line %d\n", i);
  }
  if (knobs.stderr_text) {
    std::fprintf(stderr, "%s\n", knobs.stderr_text->c_str());
  }
  std::fflush(stderr);
  if (knobs.exit_before_port) {
    return *knobs.exit_before_port;
  }
  if (knobs.hang_before_port) {
    // Silent, but a termination signal still ends it.
    await_stop_signal(stop_signals, knobs);
    return 0;
  }

  const std::string token = random_token();
  const auto shared = std::make_shared<Shared>();
  standin::install_routes(shared->server, knobs, token, standin::find_ui_dist(knobs.ui_dist),
                          [weak = std::weak_ptr<Shared>(shared)] {
                            // Weak: the server that holds this route lives inside `shared`.
                            if (const auto held = weak.lock()) {
                              request_stop(held);
                            }
                          });

  const int port = requested_port(argc, argv);
  const int bound = port == 0 ? shared->server.bind_to_any_port("127.0.0.1")
                              : (shared->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  std::optional<standin::LockFile> lock;
  if (auto written = standin::LockFile::write(bound, knobs.source)) {
    lock.emplace(std::move(*written));
    shared->lock_path = lock->path();
  }
  if (!lock) {
    std::fprintf(stderr, "could not write the lock file\n");
  }

  std::thread([stop_signals, knobs, shared] {
    do {
      await_stop_signal(stop_signals, knobs);
    } while (knobs.ignore_sigterm);
    request_stop(shared);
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
  shared->server.listen_after_bind();
  shared->finished = true;
  return 0;
}
