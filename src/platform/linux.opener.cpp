#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace orrery::platform {
namespace {

Result<pid_t> start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  return pid;
}

Result<void> reap_later(Result<pid_t> pid) {
  if (!pid) {
    return fail(pid.error());
  }
  // Reap the opener when it ends so it leaves no zombie; nobody waits for the result.
  std::thread([child = *pid] { ::waitpid(child, nullptr, 0); }).detach();
  return {};
}

}  // namespace

Result<void> launch_url_handler(const std::string& url) {
  return reap_later(start({"xdg-open", url}));
}

Result<void> open_with_default_program(const std::string& target) {
  // "--" keeps a target that starts with a dash from being read as an option.
  auto opened = reap_later(start({"gio", "open", "--", target}));
  if (!opened) {
    opened = reap_later(start({"xdg-open", target}));
  }
  return opened;
}

}  // namespace orrery::platform
