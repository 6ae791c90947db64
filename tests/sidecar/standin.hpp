#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/child_process.hpp"
#include "platform/process.hpp"
#include "process_discovery/verify.hpp"
#include "sidecar/timings.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The stand-in runtime started by a test (not by the shell), with its announced port and token.
struct StandIn {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
  std::string token;

  // This runtime as the shell proves an instance its own, or nothing when it does not serve
  // its port.
  std::optional<process_discovery::ProvenInstance> proven() const {
    process_discovery::DetectedInstance instance;
    instance.pid = static_cast<std::uint32_t>(process->pid());
    instance.port = port;
    return process_discovery::prove_instance(instance);
  }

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

// A program of this user that the process list takes for a runtime (an executable named "node"
// with "orrery" in its command line) but that is none of the runtimes a lock names: the stand-in
// copied to <dir>/orrery-notes/node, as a build script of the user's would look. Gives its path.
inline std::filesystem::path node_lookalike(const std::filesystem::path& dir) {
  const auto program = dir / "orrery-notes" / "node";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(binary_dir() / "orrery-server", program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// The lookalike started so that it listens nowhere (it never announces a port), once it runs.
inline std::unique_ptr<Process> start_idle_lookalike(const std::filesystem::path& dir) {
  auto idle = std::make_unique<Process>(
      node_lookalike(dir), std::vector<std::string>{"--port", "0"},
      std::map<std::string, std::string>{{"HOME", (dir / "elsewhere").string()},
                                         {"ORRERY_STANDIN_HANG_BEFORE_PORT", "1"}});
  const auto pid = static_cast<std::uint32_t>(idle->pid());
  wait_until([&] { return process_discovery::runtime_identity(pid).has_value(); });
  return idle;
}

// When `pid` started, in whole seconds since 1970, as a lock's startedAt says it; 0 when unknown.
inline std::int64_t start_seconds(std::uint32_t pid) {
  const auto identity = platform::process_identity(pid);
  const auto start = identity ? platform::start_wall_time(identity->start_ticks) : std::nullopt;
  return start ? std::chrono::floor<std::chrono::seconds>(*start).time_since_epoch().count() : 0;
}

// A startedAt text for `seconds` since 1970.
inline std::string started_at_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// A server in the test's own process that answers like a runtime (health as JSON, a page, the
// settings), as another user's server on a port a stale lock names would: nothing the shell may
// adopt.
class RuntimeLikeServer {
 public:
  RuntimeLikeServer() {
    m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        const std::lock_guard lock(m_mutex);
        m_seen.push_back(req.path);
      }
      if (req.path == "/api/health") {
        res.set_content(R"({"status":"ok"})", "application/json");
      } else {
        res.set_content("<!doctype html><title>not ours</title>", "text/html");
      }
    });
    m_port = static_cast<std::uint16_t>(m_server.bind_to_any_port("127.0.0.1"));
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~RuntimeLikeServer() {
    m_server.stop();
    m_thread.join();
  }
  RuntimeLikeServer(const RuntimeLikeServer&) = delete;
  RuntimeLikeServer& operator=(const RuntimeLikeServer&) = delete;
  std::uint16_t port() const { return m_port; }
  std::vector<std::string> seen() const {
    const std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  std::uint16_t m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_seen;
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
