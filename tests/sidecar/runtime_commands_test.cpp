#include "sidecar/runtime_commands.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <unistd.h>

#include "framework/headless.hpp"
#include "framework/tasks.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/standin.hpp"
#include "support/test_support.hpp"

namespace orrery::sidecar {
namespace {

using json = nlohmann::json;

template <class T>
T run(framework::Task<T> task) {
  std::optional<T> out;
  framework::tasks().block_on(
      [](framework::Task<T> t, std::optional<T>& slot) -> framework::Task<void> {
        slot.emplace(co_await std::move(t));
      }(std::move(task), out));
  return std::move(*out);
}

TEST(RuntimeCommands, UnknownPidsAreRefusedAndNothingIsStopped) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto refused = run(stop_loom_instance(self));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("pid {} is not a known loom instance", self));

  framework::HeadlessApp app;
  const auto lifecycle = run(lifecycle_stop_existing(app.handle(), self));
  ASSERT_FALSE(lifecycle);
  EXPECT_EQ(lifecycle.error(), fmt::format("pid {} is not a known loom instance", self));
}

TEST(RuntimeCommands, UseExistingWithoutAMainWindowRestoresThePorts) {
  framework::HeadlessApp app;
  auto state = std::make_shared<Guarded<SidecarState>>();
  state->with([](SidecarState& s) {
    s.port = 1111;
    s.external_port = std::nullopt;
  });
  const auto result = run(lifecycle_use_existing(app.handle(), state, 2222));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "main window not found");
  EXPECT_EQ(state->copy().port, 1111);
  EXPECT_EQ(state->copy().external_port, std::nullopt);
}

TEST(RuntimeCommands, InstanceListMarksShellRuntimesAsSelf) {
  test::TempDir home;
  auto shell_runtime =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "app-shell"}});
  auto cli_runtime =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(shell_runtime.port, 0);
  ASSERT_NE(cli_runtime.port, 0);
  const test::ScopedEnv env("HOME", home.path().string());
  auto state = std::make_shared<Guarded<SidecarState>>();
  const auto listed = run(list_loom_instances(state));
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::uint32_t, nlohmann::ordered_json> by_pid;
  for (const auto& entry : *listed) {
    by_pid[entry["pid"].get<std::uint32_t>()] = entry;
  }
  const auto shell_entry = by_pid[static_cast<std::uint32_t>(shell_runtime.process->pid())];
  const auto cli_entry = by_pid[static_cast<std::uint32_t>(cli_runtime.process->pid())];
  EXPECT_EQ(shell_entry["source"], "app-shell");
  EXPECT_EQ(shell_entry["source_short"], "this app");
  EXPECT_EQ(shell_entry["is_self"], true);
  EXPECT_EQ(shell_entry["port"], shell_runtime.port);
  EXPECT_EQ(cli_entry["source_short"], "npx");
  EXPECT_EQ(cli_entry["is_self"], false);
  EXPECT_FALSE(cli_entry["started_at"].get<std::string>().empty());
  // Members in the order pages rely on.
  std::vector<std::string> members;
  for (const auto& [key, value] : cli_entry.items()) {
    members.push_back(key);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"pid", "port", "source", "source_short",
                                               "started_at", "is_self"}));

  // Stopping a listed instance ends it.
  const auto stopped =
      run(stop_loom_instance(static_cast<std::uint32_t>(cli_runtime.process->pid())));
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(cli_runtime.process->wait(std::chrono::seconds(5)).has_value());
}

// Stop in the instances window asks with SIGTERM, kills one that stays after 3 s, and removes
// the lock the killed runtime could not.
TEST(RuntimeCommands, StopAsksFirstKillsAfterThreeSecondsAndRemovesTheLockLeftBehind) {
  test::TempDir home;
  const auto record = home.path() / "record";
  auto stubborn = test::StandIn::start({{"HOME", home.path().string()},
                                        {"ORRERY_LOOM_SOURCE", "npx-cli"},
                                        {"ORRERY_STANDIN_IGNORE_SIGTERM", "1"},
                                        {"ORRERY_STANDIN_RECORD", record.string()}});
  ASSERT_NE(stubborn.port, 0);
  const auto pid = static_cast<std::uint32_t>(stubborn.process->pid());
  const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  ASSERT_TRUE(std::filesystem::exists(lock));
  const test::ScopedEnv env("HOME", home.path().string());
  const auto start = std::chrono::steady_clock::now();
  const auto stopped = run(stop_loom_instance(pid));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_NE(test::read_file(record).find(fmt::format("signal {}", SIGTERM)), std::string::npos);
  EXPECT_EQ(stubborn.process->wait(std::chrono::seconds(5)), 128 + SIGKILL);
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// Another user's runtime is neither listed nor stopped, although its kill would succeed for this
// (root) test.
TEST(RuntimeCommands, AnotherUsersRuntimeIsNeitherListedNorStopped) {
  if (!test::OtherUsersRuntime::possible()) {
    GTEST_SKIP() << "starting a process as another user needs root";
  }
  test::OtherUsersRuntime theirs;
  ASSERT_NE(theirs.runtime.port, 0) << theirs.runtime.process->stderr_text();
  const auto their_pid = theirs.pid();
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  auto state = std::make_shared<Guarded<SidecarState>>();
  const auto listed = run(list_loom_instances(state));
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& entry : *listed) {
    EXPECT_NE(entry["pid"].get<std::uint32_t>(), their_pid) << entry.dump();
  }
  const auto refused = run(stop_loom_instance(their_pid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("pid {} is not a known loom instance", their_pid));
  framework::HeadlessApp app;
  const auto lifecycle = run(lifecycle_stop_existing(app.handle(), their_pid));
  ASSERT_FALSE(lifecycle);
  EXPECT_EQ(lifecycle.error(), fmt::format("pid {} is not a known loom instance", their_pid));
  EXPECT_TRUE(theirs.runtime.process->running());
  EXPECT_EQ(test::health_status(theirs.runtime.port), 200);
}

}  // namespace
}  // namespace orrery::sidecar
