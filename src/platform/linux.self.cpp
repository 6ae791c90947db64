#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/linux.spawn.hpp"
#include "platform/self.hpp"

extern char** environ;

namespace orrery::platform {

std::filesystem::path executable_path() {
  // Once an update has renamed a new file over this one, the link reads "... (deleted)"; the
  // path taken at the first call stays the installed one.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : link;
  }();
  return path;
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (const char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    args.push_back(std::move(current));
  }
  return args;
}

std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::vector<std::string> arg_copy(args);
  auto argv = c_string_array(arg_copy);
  const CleanSpawnAttributes attributes(CleanSpawnAttributes::Group::NewSession);
  // Until its session is spared, the gatherer of adopted children must not take its end.
  const auto spawning = hold_spawns();
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  // The program started again outlives this one.
  spare_session(static_cast<std::uint32_t>(pid));
  return {};
}

}  // namespace orrery::platform
