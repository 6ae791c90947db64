/*
 * Runs a helper program to its end within a time budget: it is spawned in a new process group with
 * standard output and error on close-on-exec pipes, then waitpid is polled without blocking while
 * both pipes are drained between polls, standard output kept and standard error dropped. When
 * waiting fails or the budget runs out, the whole group is killed and reaped and nothing is
 * returned.
 */
#include "platform/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/linux.output_pump.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/linux.unique_fd.hpp"

extern char** environ;

namespace orrery::platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Entries named in `extra` are dropped, then `extra` is appended, so each name appears once; for
// example PATH=/bin with extra {PATH: /x} gives only PATH=/x. An entry without '=' takes its whole
// text as its name.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!extra.contains(std::string(name))) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : extra) {
    env.push_back(name + "=" + value);
  }
  return env;
}

// The group kill comes first, then the child itself; the blocking waitpid retries on EINTR so the
// child is always reaped.
void kill_and_reap(pid_t pid) {
  // The child leads its own process group, so helpers it started (ssh, credential helpers) go
  // with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<BoundedRunOutput> run_bounded(const BoundedRun& run) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) {
    return std::nullopt;
  }

  std::vector<std::string> argv_strings{run.program};
  argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
  auto argv = c_string_array(argv_strings);
  auto env_strings = child_environment(run.extra_env);
  auto envp = c_string_array(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  const CleanSpawnAttributes attributes(CleanSpawnAttributes::Group::NewProcessGroup);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, run.program.c_str(), &actions, attributes.get(), argv.data(),
                                envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close so reads reach end-of-file once the child's side closes;
  // closing them before the rc check also covers a failed spawn.
  out->write.reset();
  err->write.reset();
  if (rc != 0) {
    return std::nullopt;
  }
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  const auto start = std::chrono::steady_clock::now();
  BoundedRunOutput result;
  for (;;) {
    int status = 0;
    // A result of 0 means still running; EINTR just goes round again.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (ended == pid) {
      // Collect what is left; a grandchild that kept the pipes open cannot hold us past the
      // budget.
      while ((out->read || err->read) && std::chrono::steady_clock::now() - start <= run.budget) {
        pump_output(out->read, {&result.stdout_bytes}, err->read, {}, run.poll_interval);
      }
      if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
      }
      return result;
    }
    // Checked after waitpid, so a child that ended exactly at the budget still returns its output.
    if (std::chrono::steady_clock::now() - start > run.budget) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    pump_output(out->read, {&result.stdout_bytes}, err->read, {}, run.poll_interval);
  }
}

}  // namespace orrery::platform
