#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace orrery::platform {
namespace {

Result<pid_t> start(std::vector<std::string> args) {
  auto argv = c_string_array(args);
  const CleanSpawnAttributes attributes(CleanSpawnAttributes::Group::NewSession);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, args[0].c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  // What it opens for the user (a browser) stays when this program ends.
  spare_session(static_cast<std::uint32_t>(pid));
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
