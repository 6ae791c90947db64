#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <unistd.h>

#include "framework/child_process.hpp"
#include "sidecar/timings.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The stand-in runtime started by a test (not by the shell), with its announced port and token.
struct StandIn {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
  std::string token;

  static StandIn start(const std::map<std::string, std::string>& env) {
    return start_with(binary_dir() / "orrery-server", {"--port", "0"}, env);
  }

  // Started as another user (the unprivileged `nobody`), as a second account's runtime runs
  // beside this user's: `home` is made that user's. Needs a test run as root.
  static StandIn start_as_other_user(const std::filesystem::path& home,
                                     std::map<std::string, std::string> env) {
    give_to_other_user(home);
    env["HOME"] = home.string();
    return start_with(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(other_uid), "--regid=" + std::to_string(other_uid),
         "--clear-groups", (binary_dir() / "orrery-server").string(), "--port", "0"},
        env);
  }

  static constexpr std::uint32_t other_uid = 65534;

  static void give_to_other_user(const std::filesystem::path& dir) {
    (void)::chown(dir.c_str(), other_uid, other_uid);
  }

 private:
  static StandIn start_with(const std::filesystem::path& program,
                            const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
    StandIn standin;
    standin.process = std::make_unique<Process>(program, args, env);
    wait_until(
        [&] { return standin.process->stdout_text().find("LISTEN_PORT=") != std::string::npos; });
    const auto out = standin.process->stdout_text();
    const auto at = out.find("LISTEN_PORT=");
    if (at != std::string::npos) {
      standin.port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 12)));
    }
    const auto token_at = out.find("Loom token: ");
    if (token_at != std::string::npos) {
      standin.token = out.substr(token_at + 12, out.find('\n', token_at) - token_at - 12);
    }
    return standin;
  }
};

// A runtime of another user, in a home of that user's, as a second account on the machine runs
// one. Starting it needs root: tests skip without it.
struct OtherUsersRuntime {
  static bool possible() { return ::getuid() == 0; }

  explicit OtherUsersRuntime(const std::map<std::string, std::string>& env = {})
      : runtime(StandIn::start_as_other_user(home.path(), env)) {}

  std::uint32_t pid() const { return static_cast<std::uint32_t>(runtime.process->pid()); }
  std::filesystem::path lock_file() const {
    return home.path() / ".orrery" / "runtime" / ("loom-" + std::to_string(pid()) + ".lock");
  }

  TempDir home;
  StandIn runtime;
};

inline int health_status(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  const auto res = client.Get("/api/health");
  return res ? res->status : 0;
}

// Bounds a loaded machine does not miss: a slow start is not what these tests are about. Tests
// of a time rule put in a short bound of their own.
inline sidecar::SupervisionTimings patient_timings() {
  using namespace std::chrono_literals;
  sidecar::SupervisionTimings timings;
  timings.port_wait = 30s;
  timings.health_budget = 30s;
  timings.scan_budget = 20s;
  return timings;
}

// The shell's sidecar is the stand-in the build puts in the build folder.
inline void use_built_sidecar() {
  framework::set_sidecar_dir(binary_dir());
  sidecar::set_supervision_timings(patient_timings());
}

}  // namespace orrery::test
