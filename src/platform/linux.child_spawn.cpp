#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace orrery::platform {
namespace {

// The parent-death signal fires when the thread that forked ends, not when the process does, so
// every child is forked by one thread that lives as long as the process.
struct SpawnQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
};

std::shared_ptr<SpawnQueue> spawn_queue() {
  // The thread keeps its own reference, so the queue outlives static destruction at exit.
  static const auto queue = [] {
    auto shared = std::make_shared<SpawnQueue>();
    std::thread([shared] {
      set_current_thread_name("spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return !shared->jobs.empty(); });
          job = std::move(shared->jobs.front());
          shared->jobs.pop_front();
        }
        job();
      }
    }).detach();
    return shared;
  }();
  return queue;
}

template <class T>
T run_on_spawn_thread(std::function<T()> work) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
  auto result = task->get_future();
  const auto queue = spawn_queue();
  {
    const std::lock_guard lock(queue->mutex);
    queue->jobs.emplace_back([task] { (*task)(); });
  }
  queue->wake.notify_one();
  return result.get();
}

struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = 0;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
};

void use_as(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void become_child(const ChildPlan& plan) {
  int error = 0;
  if (::setsid() < 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    error = errno;
  } else if (::getppid() != plan.parent) {
    // This process ended before the signal was armed; the child must not outlive it.
    ::_exit(127);
  }
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
      ::sigaction(signo, &standard, nullptr);
    }
    use_as(plan.stdout_fd, STDOUT_FILENO);
    use_as(plan.stderr_fd, STDERR_FILENO);
    // Every other descriptor, close-on-exec or not (toolkits open some without it), is closed.
    const auto report = static_cast<unsigned>(plan.report_fd);
    if (report > STDERR_FILENO + 1) {
      ::close_range(STDERR_FILENO + 1, report - 1, 0);
    }
    ::close_range(report + 1, ~0U, 0);
    ::execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  (void)!::write(plan.report_fd, &error, sizeof error);
  ::_exit(127);
}

Result<PipedChild> fork_child(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && extra_env.contains(std::string(item.substr(0, eq)))) {
      continue;
    }
    env_text.emplace_back(item);
  }
  for (const auto& [name, value] : extra_env) {
    env_text.push_back(name + "=" + value);
  }
  auto envp = c_string_array(env_text);
  std::vector<std::string> arg_copy(args);
  auto argv = c_string_array(arg_copy);

  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return fail(errno_text());
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const auto text = errno_text();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(text);
  }
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    const auto text = errno_text();
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      ::close(fd);
    }
    return fail(text);
  }
  const std::string program_text = program.string();
  const ChildPlan plan{.program = program_text.c_str(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .parent = ::getpid(),
                       .stdout_fd = out_pipe[1],
                       .stderr_fd = err_pipe[1],
                       .report_fd = report_pipe[1]};
  // Until it is claimed, the gatherer of adopted children must not take its end.
  const auto spawning = hold_spawns();
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(plan);
  }
  const int fork_error = pid < 0 ? errno : 0;
  for (const int fd : {out_pipe[1], err_pipe[1], report_pipe[1]}) {
    ::close(fd);
  }
  // The report pipe closes unread at a successful exec; otherwise it carries the errno.
  int exec_error = fork_error;
  if (pid > 0) {
    ssize_t n = 0;
    do {
      n = ::read(report_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_error)) {
      exec_error = 0;
    }
  }
  ::close(report_pipe[0]);
  if (exec_error != 0) {
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(errno_text(exec_error));
  }
  // Its reader reaps it.
  claim_child(static_cast<std::uint32_t>(pid));
  return PipedChild{static_cast<std::uint32_t>(pid), out_pipe[0], err_pipe[0]};
}

}  // namespace

Result<PipedChild> spawn_piped(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env) {
  return run_on_spawn_thread<Result<PipedChild>>(
      [&] { return fork_child(program, args, extra_env); });
}

}  // namespace orrery::platform
