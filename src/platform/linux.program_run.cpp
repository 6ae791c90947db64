/*
 * Runs one program with no environment, stdin on /dev/null, "/" as its folder and stdout and
 * stderr going to two pipes, in a process group of its own. It polls for the child's end while
 * draining both pipes, and stops at the run's time budget. When the child ends, the whole group is
 * killed before the child is reaped, and whatever is still in the pipes is read within the
 * remaining budget. The result is either the exit code or the signal that ended the child.
 * signal_text turns a signal number into readable text.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/linux.output_pump.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/linux.unique_fd.hpp"
#include "platform/program_file.hpp"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file just written may still be open for writing in a child another thread forks at that
// moment, until that child reaches its exec; the start is tried again for that long.
constexpr int busy_retries = 50;
// The start loop tries at most 51 times and sleeps 20 ms after each ETXTBSY, so it waits about one
// second before giving up.
constexpr auto busy_pause = 20ms;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // O_CLOEXEC keeps these ends out of anything else this process starts; the dup2 file actions
  // still give this child its own inheritable copies.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return fail("cannot start it: " + errno_text(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A negative pid sends the signal to the whole process group with that id, so the child's
// descendants in that group die with it.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<pid_t> spawn(const LoneRun& run, const Pipe& out, const Pipe& err) {
  std::vector<std::string> argv_strings{run.program.string()};
  argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
  auto argv = c_string_array(argv_strings);
  // An empty list, so the child starts with no environment variables at all.
  std::vector<std::string> no_env;
  auto envp = c_string_array(no_env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  // Whatever this process holds open (sockets, the log, locks) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  const CleanSpawnAttributes attributes(CleanSpawnAttributes::Group::NewProcessGroup);
  pid_t pid = -1;
  int rc = 0;
  // rc stays ETXTBSY if every attempt hits a busy file, and it is reported like any other start
  // error.
  for (int attempt = 0; attempt <= busy_retries; ++attempt) {
    rc = ::posix_spawn(&pid, run.program.c_str(), &actions, attributes.get(), argv.data(),
                       envp.data());
    if (rc != ETXTBSY) {
      break;
    }
    std::this_thread::sleep_for(busy_pause);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return fail("cannot start it: " + errno_text(rc));
  }
  return pid;
}

}  // namespace

Result<ProgramOutcome> run_program_alone(const LoneRun& run) {
  auto out = make_pipe();
  if (!out) {
    return fail(out.error());
  }
  auto err = make_pipe();
  if (!err) {
    return fail(err.error());
  }
  auto started = spawn(run, *out, *err);
  // The parent's write ends must close, on failure as well as on success, so that the read ends
  // see end of file once the child side has closed them.
  out->write.reset();
  err->write.reset();
  if (!started) {
    return fail(started.error());
  }
  const pid_t pid = *started;
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  // One deadline covers both the wait for the end and the drain of leftover output afterwards.
  const auto deadline = Clock::now() + run.budget;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  ProgramOutcome outcome;
  for (;;) {
    // Seen ended but not yet reaped: its group id cannot pass to another process before the
    // kill below.
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG a child that is still running gives 0 with si_pid left at 0, so si_pid is what
    // tells that it has ended.
    if (waited == 0 && info.si_pid == pid) {
      break;
    }
    if (waited < 0 && errno != EINTR) {
      const std::string reason = errno_text(errno);
      kill_group(pid);
      reap(pid);
      return fail("cannot wait for it: " + reason);
    }
    // On timeout the group is killed and reaped, and the output gathered so far is dropped
    // together with the outcome.
    if (left() <= 0ms) {
      kill_group(pid);
      reap(pid);
      return fail(fmt::format("no answer within {} ms", run.budget.count()));
    }
    // Each pump waits at most 10 ms, so the end of the child is noticed within roughly that time.
    pump_output(out->read, {&outcome.out, run.output_cap}, err->read,
                {&outcome.err, run.output_cap}, std::min(left(), 10ms));
  }
  // Whatever it started goes with it; then its streams end and what is left in them is read.
  kill_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The loop ends when both read handles are cleared or the budget runs out, so output held open
  // by something outside the group cannot stall it past the deadline.
  while ((out->read || err->read) && left() > 0ms) {
    pump_output(out->read, {&outcome.out, run.output_cap}, err->read,
                {&outcome.err, run.output_cap}, std::min(left(), 10ms));
  }
  // Any end other than a normal exit is taken as a signal; for example exit(3) gives exit_code 3,
  // and a kill by SIGKILL gives signal 9.
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

// sigdescr_np gives null for an unknown number; in that case only the number is returned, and
// otherwise the text looks like "15 (Terminated)".
std::string signal_text(int signal) {
  const char* description = ::sigdescr_np(signal);
  return description == nullptr ? std::to_string(signal)
                                : fmt::format("{} ({})", signal, description);
}

}  // namespace orrery::platform
