#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/utf8.hpp"
#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/linux.unique_fd.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace orrery::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What an opener says on standard error is kept up to this size; the end holds its reason.
constexpr std::size_t kept_error_bytes = 4096;

struct Opener {
  std::string program;
  pid_t pid = -1;
  // The read end of the opener's standard error.
  UniqueFd errors;
};

Result<Opener> start(std::vector<std::string> args) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return fail(errno_text(errno));
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  auto argv = c_string_array(args);
  const CleanSpawnAttributes attributes(CleanSpawnAttributes::Group::NewSession);
  // Until its session is spared, the gatherer of adopted children must not take its end.
  const auto spawning = hold_spawns();
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, args[0].c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  // What it opens for the user (a browser) stays when this program ends.
  spare_session(static_cast<std::uint32_t>(pid));
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  return Opener{args[0], pid, std::move(read_end)};
}

// Reads what is there now; closes the descriptor at its end.
void read_errors(UniqueFd& fd, std::string& kept) {
  std::array<char, 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      kept.append(buffer.data(), static_cast<std::size_t>(n));
      if (kept.size() > kept_error_bytes) {
        kept.erase(0, kept.size() - kept_error_bytes);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      fd.reset();
    }
    return;
  }
}

// Whatever the opener started may still write to the pipe: it is read to its end in the
// background, so nobody writing there meets a closed pipe; the opener itself is reaped when
// `pid` is given.
void finish_in_background(UniqueFd errors, pid_t pid) {
  std::thread([fd = std::move(errors), pid]() mutable {
    if (fd) {
      ::fcntl(fd.get(), F_SETFL, 0);
      std::array<char, 1024> buffer{};
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0 || (n < 0 && errno != EINTR)) {
          break;
        }
      }
    }
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

// The last line the opener wrote, or how it ended.
std::string failure_text(const Opener& opener, int status, const std::string& errors) {
  const std::string text = utf8_lossy(errors);
  auto end = text.find_last_not_of(" \t\r\n");
  if (end != std::string::npos) {
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
  }
  if (WIFSIGNALED(status)) {
    return fmt::format("{} was ended by signal {}", opener.program, WTERMSIG(status));
  }
  return fmt::format("{} exited with status {}", opener.program, WEXITSTATUS(status));
}

// Waits for the opener's end within the budget. One still running then has started something
// that keeps it: that counts as opened.
Result<void> verdict(Opener opener, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  std::string errors;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(opener.pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) {
      finish_in_background(std::move(opener.errors), -1);
      return fail(errno_text(errno));
    }
    if (ended == opener.pid) {
      if (opener.errors) {
        read_errors(opener.errors, errors);
      }
      finish_in_background(std::move(opener.errors), -1);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
      }
      return fail(failure_text(opener, status, errors));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      finish_in_background(std::move(opener.errors), opener.pid);
      return {};
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(20),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
            std::chrono::milliseconds(1));
    if (opener.errors) {
      pollfd fd{opener.errors.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(wait.count())) > 0) {
        read_errors(opener.errors, errors);
      }
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Result<void> run_opener(std::vector<std::string> args, std::chrono::milliseconds budget) {
  auto started = start(std::move(args));
  if (!started) {
    return fail(started.error());
  }
  return verdict(std::move(*started), budget);
}

}  // namespace

Result<void> launch_url_handler(const std::string& url, std::chrono::milliseconds budget) {
  return run_opener({"xdg-open", url}, budget);
}

Result<void> open_with_default_program(const std::string& target,
                                       std::chrono::milliseconds budget) {
  // "--" keeps a target that starts with a dash from being read as an option.
  auto started = start({"gio", "open", "--", target});
  if (!started) {
    // Without gio the desktop's own opener serves.
    return run_opener({"xdg-open", target}, budget);
  }
  return verdict(std::move(*started), budget);
}

}  // namespace orrery::platform
