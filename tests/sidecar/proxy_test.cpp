/*
 * Boots the built runtime while http_proxy, HTTPS_PROXY and ALL_PROXY all point at a loopback port
 * with no listener and both no_proxy variables are unset, showing that the shell's requests to its
 * own runtime still go direct. The fixture boots through a coroutine driven by block_on, and
 * TearDown stops whatever sidecar the state holds. One test follows the health check and the
 * token-carrying shutdown through the runtime's request record. The other has the probe find an
 * already running instance and adopt it.
 */
#include "sidecar/boot.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "framework/headless.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

// A loopback port nothing listens on.
std::string dead_proxy() {
  return fmt::format("http://127.0.0.1:{}", test::dead_port());
}

// The shell's talk with its runtime (health check, instance probe, shutdown with the token) while
// every proxy variable points at a dead port and nothing is exempted.
class RuntimeBehindProxy : public ::testing::Test {
 protected:
  void SetUp() override { test::use_built_sidecar(); }
  void TearDown() override { framework::tasks().block_on(stop_sidecar(state)); }

  BootOutcome boot() {
    auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    return std::move(*outcome);
  }
  void set_choice(std::string choice) {
    // The registered source's coroutine always answers with the given choice, so the boot takes
    // that branch without any window asking.
    app.handle().manage(std::make_shared<LifecycleDefaultSource>(
        LifecycleDefaultSource{[choice]() -> framework::Task<std::string> { co_return choice; }}));
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  const std::string proxy = dead_proxy();
  test::ScopedEnv http{"http_proxy", proxy};
  test::ScopedEnv https{"HTTPS_PROXY", proxy};
  test::ScopedEnv all{"ALL_PROXY", proxy};
  // Passing std::nullopt removes the variable for the fixture's lifetime, so no localhost
  // exemption can route requests around the dead proxy.
  test::ScopedEnv no{"no_proxy", std::nullopt};
  test::ScopedEnv no_upper{"NO_PROXY", std::nullopt};
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
};

TEST_F(RuntimeBehindProxy, HealthCheckAndShutdownReachTheOwnRuntime) {
  const auto record = home.path() / "requests.txt";
  const test::ScopedEnv recording("ORRERY_STANDIN_RECORD", record.string());
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error() << "\n" << log.text();
  EXPECT_TRUE(log.contains(fmt::format("sidecar healthy on port {}", *outcome)));
  const auto pid = state->copy().child_pid.value_or(0);
  const auto token = state->copy().token.value_or("");
  ASSERT_NE(pid, 0u);

  framework::tasks().block_on(stop_sidecar(state));
  EXPECT_TRUE(test::wait_until([&] {
    return log.contains(fmt::format("sidecar pid {} terminated during expected shutdown", pid));
  })) << log.text();
  // No failed POST and no force-kill mean the shutdown request reached the runtime and the runtime
  // then exited on its own.
  EXPECT_FALSE(log.contains("POST /api/shutdown failed")) << log.text();
  EXPECT_FALSE(log.contains("force-killing")) << log.text();
  // The runtime itself got the request with its token.
  EXPECT_NE(test::read_file(record).find("shutdown token=" + token), std::string::npos)
      << test::read_file(record);
}

TEST_F(RuntimeBehindProxy, TheProbeFindsARunningInstance) {
  auto running =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(running.port, 0);
  set_choice("use-existing");
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error() << "\n" << log.text();
  // Equal ports mean the boot adopted the already running instance instead of spawning its own.
  EXPECT_EQ(*outcome, running.port);
  EXPECT_FALSE(log.contains("/api/health did not respond")) << log.text();
}

}  // namespace
}  // namespace orrery::sidecar
