/*
 * Drives the commands that list, stop, adopt and switch to runtime instances, using StandIn
 * runtimes and lookalike processes started under a temporary HOME. The run helper turns each
 * command's Task into a plain value by awaiting it inside block_on, so results and errors can be
 * compared directly. Most cases check refusals: a pid or port is accepted only when discovery, the
 * process and its lock agree on a live runtime of this user. A refused command leaves processes,
 * locks and SidecarState untouched. Cases that get through end at "main window not found", because
 * HeadlessApp has no main window.
 */
#include "sidecar/runtime_commands.hpp"

#include <signal.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <unistd.h>

#include "framework/headless.hpp"
#include "framework/tasks.hpp"
#include "process_discovery/scan.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/standin.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::sidecar {
namespace {

using json = nlohmann::json;

// The awaited value is stored in an optional owned by the caller, so T need not be
// default-constructible, and it is moved out once block_on has driven the wrapper to completion.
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
  // The test process is alive and owned by this user, but it was never listed and is not a
  // runtime, so both stop paths must refuse it with the same message.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto refused = run(stop_loom_instance(self));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("pid {} is not a known loom instance", self));

  framework::HeadlessApp app;
  const auto lifecycle = run(lifecycle_stop_existing(app.handle(), self));
  ASSERT_FALSE(lifecycle);
  EXPECT_EQ(lifecycle.error(), fmt::format("pid {} is not a known loom instance", self));
}

// The lifecycle window's "use it" acts only on the instance it offers, while its process still
// serves the port; without a main window the ports it set are put back.
TEST(RuntimeCommands, UseExistingAdoptsOnlyTheOfferedInstanceWhileItServesItsPort) {
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  auto offered =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  auto other =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(offered.port, 0);
  ASSERT_NE(other.port, 0);
  const auto scanned = process_discovery::scan_blocking();
  // The scan is searched for the offered runtime's pid, and the nonempty started_at checked next
  // is the field the far-off case alters.
  const auto found = std::find_if(scanned.begin(), scanned.end(), [&](const auto& instance) {
    return instance.pid == static_cast<std::uint32_t>(offered.process->pid());
  });
  ASSERT_NE(found, scanned.end());
  ASSERT_FALSE(found->started_at.empty());
  framework::HeadlessApp app;
  auto state = std::make_shared<Guarded<SidecarState>>();
  // 1111 serves as a marker: every refused case must leave it and external unchanged, proving that
  // a refusal writes nothing to state.
  state->with([](SidecarState& s) { s.port = 1111; });

  struct Case {
    const char* name;
    std::optional<process_discovery::DetectedInstance> detected;
    std::uint16_t port;
    std::string error;
  };
  auto lock_far_off = *found;
  // A start text far from the process's real start makes the lock disagree with the process, so
  // the offered instance is refused even on its own port.
  lock_far_off.started_at = "2001-01-01T00:00:00Z";
  const std::string unknown_other = fmt::format("port {} is not a known loom instance", other.port);
  const Case cases[] = {
      {"nothing offered", std::nullopt, other.port, unknown_other},
      {"another port than offered", *found, other.port, unknown_other},
      {"offered lock far from its process's start", lock_far_off, offered.port,
       fmt::format("port {} is not a known loom instance", offered.port)},
      // Proven: it gets as far as the window.
      {"the offered instance", *found, offered.port, "main window not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // lifecycle_detection is shared state, so each case sets the offer before calling, and the
    // slot is cleared at the end so later tests do not see it.
    lifecycle_detection().with([&](auto& slot) { slot = c.detected; });
    const auto result = run(lifecycle_use_existing(app.handle(), state, c.port));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(state->copy().port, 1111);
    EXPECT_FALSE(state->copy().external.has_value());
  }
  // The offered instance once it has ended is refused too.
  lifecycle_detection().with([&](auto& slot) { slot = *found; });
  // After SIGKILL and the wait, the pid no longer serves the port, so the same offer that reached
  // the window before is now refused.
  offered.process->signal(SIGKILL);
  ASSERT_TRUE(offered.process->wait(std::chrono::seconds(5)).has_value());
  const auto gone = run(lifecycle_use_existing(app.handle(), state, offered.port));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), fmt::format("port {} is not a known loom instance", offered.port));
  lifecycle_detection().with([](auto& slot) { slot.reset(); });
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
  // Entries are indexed by pid, because the listing order is not what this test checks.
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
  // ordered_json keeps insertion order, so items() walks the members in the order the listing
  // wrote them, which is what the order check compares.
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
  // The lock path is HOME/.orrery/runtime/loom-<pid>.lock, so pid 4242 gives loom-4242.lock. A
  // killed runtime cannot remove its own lock, so the lock's absence afterwards shows that the
  // stop command removed it.
  const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  ASSERT_TRUE(std::filesystem::exists(lock));
  const test::ScopedEnv env("HOME", home.path().string());
  const auto start = std::chrono::steady_clock::now();
  const auto stopped = run(stop_loom_instance(pid));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stopped) << stopped.error();
  // The runtime records each signal it receives, so finding SIGTERM in the record shows the
  // request to end came before the kill.
  EXPECT_NE(test::read_file(record).find(fmt::format("signal {}", SIGTERM)), std::string::npos);
  EXPECT_EQ(stubborn.process->wait(std::chrono::seconds(5)), 128 + SIGKILL);
  // 2900 ms instead of 3 s leaves room for timing jitter while still proving the grace period was
  // waited out.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A stale lock names an unrelated program of ours that looks like a runtime, with a port that
// someone else's server holds: neither stop command ends the program, and the window is not
// sent to that port. A port our runtime serves passes the same check.
TEST(RuntimeCommands, AStaleLockStopsNothingAndSwitchesNowhere) {
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  const test::RuntimeLikeServer theirs;
  const auto lookalike = test::start_idle_lookalike(home.path());
  const auto pid = static_cast<std::uint32_t>(lookalike->pid());
  // runtime_identity accepting the lookalike shows that the refusals below come from the lock and
  // port checks, not from the process failing to look like a runtime.
  ASSERT_TRUE(process_discovery::runtime_identity(pid).has_value());
  const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  // The lock pairs the lookalike's pid and a start text built from that pid's start seconds with
  // the unrelated server's port, so the process looks like a runtime but does not serve the port
  // it claims.
  const auto write_lock = [&] {
    std::filesystem::create_directories(lock.parent_path());
    test::write_file(lock,
                     fmt::format(R"({{"pid":{},"port":{},"startedAt":"{}"}})", pid, theirs.port(),
                                 test::started_at_text(test::start_seconds(pid))));
  };
  framework::HeadlessApp app;
  const auto refused_pid = fmt::format("pid {} is not a known loom instance", pid);
  write_lock();
  const auto stopped = run(stop_loom_instance(pid));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), refused_pid);
  write_lock();
  const auto replaced = run(lifecycle_stop_existing(app.handle(), pid));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), refused_pid);
  EXPECT_TRUE(lookalike->running());
  // Not believed, yet not deleted: its pid lives and started before the lock says.
  EXPECT_TRUE(std::filesystem::exists(lock));

  write_lock();
  const auto switched = run(switch_to_loom_instance(app.handle(), theirs.port()));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), fmt::format("port {} is not a known loom instance", theirs.port()));
  auto ours = test::StandIn::start({{"HOME", home.path().string()}});
  ASSERT_NE(ours.port, 0);
  const auto to_ours = run(switch_to_loom_instance(app.handle(), ours.port));
  ASSERT_FALSE(to_ours);
  EXPECT_EQ(to_ours.error(), "main window not found");
  // The list stays empty only if no command ever sent a request to the unrelated server, including
  // the check that passed for our own port.
  EXPECT_TRUE(theirs.seen().empty());
}

// A restart from the menu that cannot start the runtime says why in the log and tells the
// windows as a crash.
TEST(RuntimeCommands, AFailedMenuRestartIsLoggedAndSentAsACrash) {
  test::use_built_sidecar();
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  // Exiting with code 3 before announcing a port makes the restart fail, and the expected message
  // carries that code.
  const test::ScopedEnv exit_early("ORRERY_STANDIN_EXIT_BEFORE_PORT", "3");
  test::LogCapture log;
  framework::HeadlessApp app;
  app.handle().manage(std::make_shared<Guarded<SidecarState>>());
  // The listener callback and the checks below both take this mutex before touching crashed,
  // because the event may arrive on another thread.
  std::mutex mutex;
  std::vector<json> crashed;
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::json& payload) {
        if (event == "server-crashed") {
          const std::lock_guard lock(mutex);
          crashed.push_back(payload);
        }
      });
  framework::tasks().block_on(manual_restart_task(app.handle()));
  const std::string error = "sidecar exited before announcing port (exit code 3)";
  EXPECT_TRUE(log.contains("[orrery_desktop_lib::commands][ERROR] manual restart failed: " + error))
      << log.text();
  ASSERT_TRUE(test::wait_until([&] {
    const std::lock_guard lock(mutex);
    return !crashed.empty();
  }));
  const std::lock_guard lock(mutex);
  // The crash payload is the error text itself as a JSON string, the same text the log line
  // carries.
  EXPECT_EQ(crashed, std::vector<json>{json(error)});
}

// A row the instance list showed can be stopped while its pid is still that process, ours and a
// runtime, whatever its port: one that hangs before binding a port is listed with port 0. A pid
// the list never showed, or one that names a later process, is refused.
TEST(RuntimeCommands, EveryRowTheListShowedCanBeStopped) {
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool port_zero;
  };
  const Case cases[] = {
      {"hangs before its port", {{"ORRERY_STANDIN_HANG_BEFORE_PORT", "1"}}, true},
      {"serves its port", {{"ORRERY_LOOM_SOURCE", "npx-cli"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime_env = c.env;
    runtime_env["HOME"] = home.path().string();
    // Port 0 lets the runtime choose one. The hanging case never announces its port, so its
    // readiness is judged by runtime_identity instead of the LISTEN_PORT line.
    test::Process runtime(test::binary_dir() / "orrery-server", {"--port", "0"}, runtime_env);
    const auto pid = static_cast<std::uint32_t>(runtime.pid());
    ASSERT_TRUE(test::wait_until([&] {
      return c.port_zero ? process_discovery::runtime_identity(pid).has_value()
                         : runtime.stdout_text().find("LISTEN_PORT=") != std::string::npos;
    }));
    // Not shown yet: a pid with no port served is refused.
    if (c.port_zero) {
      const auto unshown = run(stop_loom_instance(pid));
      ASSERT_FALSE(unshown);
      EXPECT_EQ(unshown.error(), fmt::format("pid {} is not a known loom instance", pid));
      // The runtime still running confirms that the refusal sent no signal.
      EXPECT_TRUE(runtime.running());
    }
    auto state = std::make_shared<Guarded<SidecarState>>();
    const auto listed = run(list_loom_instances(state));
    ASSERT_TRUE(listed) << listed.error();
    // The template keyword is needed because entry is a generic lambda parameter, which makes get
    // a dependent member template.
    const auto row = std::find_if(listed->begin(), listed->end(), [&](const auto& entry) {
      return entry["pid"].template get<std::uint32_t>() == pid;
    });
    ASSERT_NE(row, listed->end()) << listed->dump();
    // A hanging runtime is listed with port 0, and the stop below must still accept it.
    EXPECT_EQ((*row)["port"].get<int>() == 0, c.port_zero) << row->dump();
    const auto stopped = run(stop_loom_instance(pid));
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(runtime.wait(std::chrono::seconds(5)).has_value());
  }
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
  // A 200 from its health check shows the runtime kept serving after both refused stops.
  EXPECT_EQ(test::health_status(theirs.runtime.port), 200);
}

}  // namespace
}  // namespace orrery::sidecar
