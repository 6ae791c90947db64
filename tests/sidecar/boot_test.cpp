/*
 * Runs boot_sidecar and its helpers end to end against the built runtime binary. Each case gets a
 * fresh HOME, a captured log and a shared SidecarState, which the boot fills with port, token,
 * child pid, crash strikes and detection results, and which TearDown stops. The cases cover a
 * normal spawn and a token-based stop, failures before the port or before health, crash restarts
 * and the give-up after repeated crashes, and adopting an external instance. They also cover the
 * lifecycle gate that scans other runtimes' lock files and follows the stored choice, and an exit
 * that races a boot. Environment knobs pick the runtime's misbehaviour, and
 * set_supervision_timings shortens waits or freezes the crash clock.
 */
#include "sidecar/boot.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "framework/headless.hpp"
#include "process_discovery/verify.hpp"
#include "sidecar/boot_task.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order: the temp dir exists before HOME is pointed at it, and
// the log capture exists before the app and the boot write to it.
class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_built_sidecar();
    // A process-wide slot: a case run before in the same process may have filled it.
    lifecycle_detection().with([](auto& slot) { slot.reset(); });
  }
  // TearDown also runs after a failed ASSERT, so every case ends with its child stopped.
  void TearDown() override { framework::tasks().block_on(stop_sidecar(state)); }

  BootOutcome boot() {
    // Results are not default-constructible, which blocking on a task needs.
    auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    // The coroutine always returns a value, so the optional is engaged here.
    return std::move(*outcome);
  }
  std::optional<std::uint32_t> child_pid() {
    // The pid is read under the state's guard, since boot and supervision also write it.
    return state->with([](SidecarState& s) { return s.child_pid; });
  }
  void set_choice(std::string choice) {
    // The choice is captured by value, so the stored coroutine still yields it after set_choice
    // returns. The boot reads it as the lifecycle default.
    app.handle().manage(std::make_shared<LifecycleDefaultSource>(
        LifecycleDefaultSource{[choice]() -> framework::Task<std::string> { co_return choice; }}));
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::LogCapture log;
  framework::HeadlessApp app;
  // Boot, supervision, stop and the test all share this state.
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
};

TEST_F(Boot, StartsTheRuntimeWhichAnnouncesAndPassesHealth) {
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  const auto snapshot = state->copy();
  ASSERT_TRUE(snapshot.child_pid.has_value());
  EXPECT_EQ(snapshot.port, *outcome);
  EXPECT_TRUE(snapshot.token.has_value());
  // SIDECAR_PID mirrors the child's pid while it runs and drops back to 0 after the stop.
  EXPECT_EQ(SIDECAR_PID.load(), *snapshot.child_pid);
  EXPECT_EQ(test::health_status(*outcome), 200);
  EXPECT_TRUE(log.contains("spawning sidecar `orrery-server` --port 0"));
  EXPECT_TRUE(log.contains(fmt::format("sidecar healthy on port {}", *outcome)));
  // The runtime knows it was started by a shell.
  const auto lock = test::read_file(home.path() / ".orrery" / "runtime" /
                                    fmt::format("loom-{}.lock", *snapshot.child_pid));
  EXPECT_NE(lock.find("\"source\": \"app-shell\""), std::string::npos);

  // A stop it obeys: asked with its token, it ends by itself; no kill, no strike.
  framework::tasks().block_on(stop_sidecar(state));
  EXPECT_FALSE(pid_is_alive(*snapshot.child_pid));
  EXPECT_TRUE(test::wait_until([&] {
    return log.contains(
        fmt::format("sidecar pid {} terminated during expected shutdown", *snapshot.child_pid));
  }));
  EXPECT_FALSE(log.contains("force-killing"));
  EXPECT_FALSE(log.contains("exited unexpectedly"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".orrery" / "runtime" /
                                       fmt::format("loom-{}.lock", *snapshot.child_pid)));
  EXPECT_EQ(state->copy().crash_strikes, 0u);
  EXPECT_EQ(SIDECAR_PID.load(), 0u);
}

TEST_F(Boot, ExitBeforePortGivesTheExitCodeAndKeepsErrorOutput) {
  test::ScopedEnv exit_code("ORRERY_STANDIN_EXIT_BEFORE_PORT", "3");
  test::ScopedEnv lines("ORRERY_STANDIN_STDERR_LINES", "2");
  const auto outcome = boot();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "sidecar exited before announcing port (exit code 3)");
  // The stderr tail fills in while the boot returns, so the test waits for both lines rather than
  // reading once.
  EXPECT_TRUE(test::wait_until([&] { return state->copy().stderr_tail.size() == 2; }));
  EXPECT_EQ(state->copy().stderr_tail.front(), "stand-in error line 1");
  EXPECT_TRUE(log.contains("[WARN] [sidecar stderr] stand-in error line 2"));
  EXPECT_TRUE(log.contains("exited during boot before announcing a port (code=Some(3))"));
  EXPECT_TRUE(log.contains("[sidecar terminated] code=Some(3) signal=None"));
  EXPECT_EQ(state->copy().crash_strikes, 0u);
  // Once the child has exited during boot, no pid is kept for it.
  EXPECT_FALSE(child_pid().has_value());
}

TEST_F(Boot, BootTaskWithoutMainWindowOnlyLogsTheFailure) {
  test::ScopedEnv exit_code("ORRERY_STANDIN_EXIT_BEFORE_PORT", "3");
  // With a headless app there is no main window, so the failure is only written to the log at
  // ERROR level.
  framework::tasks().block_on(sidecar_boot_task(app.handle(), state));
  EXPECT_TRUE(log.contains(
      "[orrery_desktop_lib][ERROR] sidecar boot failed: sidecar exited before announcing port "
      "(exit code 3)"));
}

TEST_F(Boot, ACrashRestartsTheRuntimeAndAnnouncesTheNewPort) {
  std::optional<BootOutcome> first;
  {
    test::ScopedEnv crash("ORRERY_STANDIN_CRASH_AFTER_MS", "1500");
    first = boot();
  }
  ASSERT_TRUE(*first) << first->error();
  const auto first_pid = *child_pid();
  std::mutex mutex;
  std::optional<nlohmann::json> restarted;
  // The listener is added after boot returns; the crash comes about 1.5 s later, well within the
  // 60 s wait.
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::json& payload) {
        if (event == "server-restarted") {
          const std::lock_guard lock(mutex);
          restarted = payload;
        }
      });
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::lock_guard lock(mutex);
        return restarted.has_value();
      },
      60s));
  const auto snapshot = state->copy();
  ASSERT_TRUE(snapshot.port.has_value());
  // The payload of server-restarted is the new port number.
  EXPECT_EQ(*restarted, nlohmann::json(*snapshot.port));
  EXPECT_NE(*snapshot.child_pid, first_pid);
  EXPECT_EQ(snapshot.crash_strikes, 1u);
  EXPECT_EQ(test::health_status(*snapshot.port), 200);
  EXPECT_TRUE(log.contains("[WARN] sidecar exited unexpectedly (strike 1/3)"));
  EXPECT_TRUE(log.contains("[sidecar terminated] code=Some(70) signal=None"));
}

TEST_F(Boot, TheFourthCrashWithinAMinuteGivesUp) {
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<nlohmann::json> crashed;
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::json& payload) {
        const std::lock_guard lock(mutex);
        events.emplace_back(event);
        if (event == "server-crashed") {
          crashed = payload;
        }
      });
  // The crash window is counted on a clock that stands still, so however slowly the machine
  // restarts the runtime, every crash falls into one window.
  auto timings = test::patient_timings();
  const auto frozen = std::chrono::steady_clock::now();
  timings.crash_clock = [frozen] { return frozen; };
  set_supervision_timings(timings);
  // Every runtime started from now on crashes soon after it is healthy.
  test::ScopedEnv crash("ORRERY_STANDIN_CRASH_AFTER_MS", "300");
  ASSERT_TRUE(boot());
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::lock_guard lock(mutex);
        return crashed.has_value();
      },
      90s));
  EXPECT_EQ(*crashed, nlohmann::json("sidecar exited 4+ times in 60 seconds"));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(events.begin(), events.end(), "server-restarted"), 3);
  }
  for (const auto* strike : {"(strike 1/3)", "(strike 2/3)", "(strike 3/3)", "(strike 4/3)"}) {
    EXPECT_TRUE(log.contains(std::string("sidecar exited unexpectedly ") + strike)) << strike;
  }
  EXPECT_EQ(state->copy().crash_strikes, 4u);
  // After giving up, no child pid is left.
  EXPECT_FALSE(child_pid().has_value());
}

TEST_F(Boot, BootTaskThatMeetsTheLifecycleWindowOnlyLogsTheDeferral) {
  // A healthy runtime from another source is running and no choice is stored, so the gate raises
  // the lifecycle modal.
  auto running =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  // The boot task logs the deferral at INFO level, and it neither reports a failure nor tries to
  // load the page.
  framework::tasks().block_on(sidecar_boot_task(app.handle(), state));
  EXPECT_TRUE(
      log.contains("[orrery_desktop_lib][INFO] sidecar boot deferred — lifecycle modal is up"));
  EXPECT_FALSE(log.contains("sidecar boot failed"));
  EXPECT_FALSE(log.contains("could not load loom URL"));
}

TEST_F(Boot, ARestartThatMeetsTheLifecycleWindowReportsACrash) {
  std::mutex mutex;
  std::optional<nlohmann::json> crashed;
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::json& payload) {
        if (event == "server-crashed") {
          const std::lock_guard lock(mutex);
          crashed = payload;
        }
      });
  {
    test::ScopedEnv crash("ORRERY_STANDIN_CRASH_AFTER_MS", "1500");
    ASSERT_TRUE(boot());
  }
  // Another runtime starts meanwhile; the restart finds it and the choice is "ask".
  auto running =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::lock_guard lock(mutex);
        return crashed.has_value();
      },
      60s));
  // On the restart path, meeting the gate is reported to the page as server-crashed with the
  // pending-modal reason.
  EXPECT_EQ(*crashed, nlohmann::json("lifecycle-modal-pending"));
  EXPECT_TRUE(log.contains("[ERROR] auto-restart failed: lifecycle-modal-pending"));
  // The detection slot holds the instance the restart found.
  EXPECT_EQ(lifecycle_detection().copy()->port, running.port);
}

TEST_F(Boot, HealthThatNeverPassesTimesOutAfterItsBudget) {
  auto timings = test::patient_timings();
  timings.health_budget = 1500ms;
  set_supervision_timings(timings);
  test::ScopedEnv fail_health("ORRERY_STANDIN_FAIL_HEALTH", "1");
  const auto outcome = boot();
  ASSERT_FALSE(outcome);
  // The port is already recorded, because the runtime announced it before health failed; the error
  // message carries both the budget and the health URL.
  const auto port = state->copy().port;
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(outcome.error(), fmt::format("sidecar health check timed out after 1500 ms "
                                         "(http://127.0.0.1:{}/api/health)",
                                         *port));
  // The child is left running for its reader.
  EXPECT_TRUE(pid_is_alive(*child_pid()));
}

TEST_F(Boot, ARuntimeThatNeverAnnouncesItsPortTimesOutAndIsStoppedByPid) {
  auto timings = test::patient_timings();
  timings.port_wait = 2s;
  set_supervision_timings(timings);
  test::ScopedEnv hang("ORRERY_STANDIN_HANG_BEFORE_PORT", "1");
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = boot();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "timed out waiting for LISTEN_PORT from sidecar");
  // The wait must last at least the 2 s port_wait; the 30 s bound only rules out a hang.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  const auto pid = *child_pid();
  EXPECT_TRUE(pid_is_alive(pid));
  // With no port there is nothing to ask: the stop kills it after the grace.
  framework::tasks().block_on(stop_sidecar(state));
  EXPECT_FALSE(pid_is_alive(pid));
  // Without a port there is no shutdown request: the stop signals the pid and kills it after the
  // grace.
  EXPECT_FALSE(log.contains("POST /api/shutdown"));
  EXPECT_TRUE(log.contains(fmt::format("sidecar pid {} did not exit within grace", pid)));
}

TEST_F(Boot, ExternalPortIsAdoptedOnceWithoutSpawning) {
  auto chosen =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(chosen.port, 0);
  const auto proven = chosen.proven();
  ASSERT_TRUE(proven.has_value());
  // proven() yields the proof that the boot accepts as a chosen external instance.
  state->with([&](SidecarState& s) { s.external = proven; });
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, chosen.port);
  const auto snapshot = state->copy();
  // Adoption consumes external, so a later boot does not adopt it again. No child is spawned.
  EXPECT_FALSE(snapshot.external.has_value());
  EXPECT_EQ(snapshot.port, chosen.port);
  EXPECT_FALSE(snapshot.child_pid.has_value());
  EXPECT_TRUE(log.contains(fmt::format("using external loom instance on port {}", chosen.port)));
  EXPECT_FALSE(log.contains("spawning sidecar"));
}

// The instance the user chose to use is no longer what it was: a restart starts a runtime of its
// own at once instead of showing a refused connection or whoever holds the port now.
TEST_F(Boot, AnAdoptedInstanceThatIsNoLongerTheOneChosenIsReplacedByOurOwnAtOnce) {
  struct Case {
    const char* name;
    // What becomes of the chosen runtime before the boot.
    std::function<void(test::StandIn&)> change;
    const char* warning;
  };
  const auto kill = [](test::StandIn& chosen) {
    chosen.process->signal(SIGKILL);
    ASSERT_TRUE(chosen.process->wait(5s).has_value());
  };
  // successor holds the runtime that takes over the freed port in the second case, so that it can
  // be checked after the boot and dropped before the next case.
  std::optional<test::StandIn> successor;
  const Case cases[] = {
      {"ended", kill, "is no longer served by pid"},
      // Another process of this user took the port: not the one chosen.
      {"port taken by another runtime",
       [&](test::StandIn& chosen) {
         kill(chosen);
         // start_with asks for the freed port explicitly. The ASSERT fails the case if the port
         // could not be taken again.
         successor = test::StandIn::start_with(test::binary_dir() / "orrery-server",
                                               {"--port", std::to_string(chosen.port)},
                                               {{"HOME", home.path().string()}});
         ASSERT_EQ(successor->port, chosen.port) << successor->process->stderr_text();
       },
       "is no longer served by pid"},
      {"fails its health check", [](test::StandIn&) {}, "did not answer /api/health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env{{"HOME", home.path().string()}};
    if (std::string_view(c.name) == "fails its health check") {
      // In this case the chosen runtime stays alive and only its health check fails.
      env["ORRERY_STANDIN_FAIL_HEALTH"] = "1";
    }
    auto chosen = test::StandIn::start(env);
    ASSERT_NE(chosen.port, 0);
    const auto gone_port = chosen.port;
    const auto proven = chosen.proven();
    ASSERT_TRUE(proven.has_value());
    c.change(chosen);
    // The state is seeded as if the instance had been adopted before: its port and its proof.
    state->with([&](SidecarState& s) {
      s.port = gone_port;
      s.external = proven;
    });
    const auto outcome = boot();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, gone_port);
    EXPECT_EQ(test::health_status(*outcome), 200);
    const auto snapshot = state->copy();
    EXPECT_FALSE(snapshot.external.has_value());
    EXPECT_TRUE(snapshot.child_pid.has_value());
    EXPECT_EQ(snapshot.port, *outcome);
    // The old port must not be adopted again.
    EXPECT_FALSE(log.contains(fmt::format("using external loom instance on port {}", gone_port)));
    EXPECT_TRUE(
        log.contains(fmt::format("external loom instance on port {} {}", gone_port, c.warning)))
        << log.text();
    if (successor) {
      // Replacing the adopted instance must not stop whoever holds its port now.
      EXPECT_TRUE(successor->process->running());
    }
    // Each case is stopped and cleared so the next one starts without a child or a successor.
    framework::tasks().block_on(stop_sidecar(state));
    successor.reset();
  }
}

// Another user's runtime, even one whose lock sits where this user's scan looks, is not probed,
// offered or adopted.
TEST_F(Boot, AnotherUsersRuntimeIsNeitherOfferedNorAdopted) {
  if (!test::OtherUsersRuntime::possible()) {
    GTEST_SKIP() << "starting a process as another user needs root";
  }
  const test::OtherUsersRuntime theirs(
      std::map<std::string, std::string>{{"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(theirs.runtime.port, 0) << theirs.runtime.process->stderr_text();
  // For each standing choice, the other user's lock is copied into this user's runtime dir. The
  // boot must spawn its own runtime, record no detection and never log that port.
  for (const auto* standing : {"use-existing", "stop-and-replace", "ask"}) {
    SCOPED_TRACE(standing);
    std::filesystem::create_directories(home.path() / ".orrery" / "runtime");
    std::filesystem::copy_file(theirs.lock_file(),
                               home.path() / ".orrery" / "runtime" / theirs.lock_file().filename(),
                               std::filesystem::copy_options::overwrite_existing);
    set_choice(standing);
    const auto outcome = boot();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, theirs.runtime.port);
    EXPECT_TRUE(child_pid().has_value());
    EXPECT_FALSE(lifecycle_detection().copy().has_value());
    EXPECT_FALSE(log.contains(fmt::format("port {}", theirs.runtime.port)));
    framework::tasks().block_on(stop_sidecar(state));
  }
  EXPECT_TRUE(theirs.runtime.process->running());
  EXPECT_EQ(test::health_status(theirs.runtime.port), 200);
}

// A lock left by a runtime that has gone: its pid now names an unrelated program of ours that
// looks like a runtime and started after the lock was written, and someone else's server holds
// its port. That server is not asked,
// offered or adopted, the program is not stopped, and the lock is pruned as stale.
TEST_F(Boot, AStaleLockIsNeitherOfferedNorAdoptedNorStopped) {
  // theirs records every request it receives, so an empty seen() at the end proves nothing
  // contacted it.
  const test::RuntimeLikeServer theirs;
  const auto lookalike = test::start_idle_lookalike(home.path());
  const auto pid = static_cast<std::uint32_t>(lookalike->pid());
  ASSERT_TRUE(process_discovery::runtime_identity(pid).has_value());
  const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  for (const auto* standing : {"use-existing", "stop-and-replace", "ask"}) {
    SCOPED_TRACE(standing);
    std::filesystem::create_directories(lock.parent_path());
    // startedAt is set 60 s before the lookalike process began, so the lock predates whatever now
    // holds its pid.
    test::write_file(
        lock,
        fmt::format(R"({{"pid":{},"port":{},"startedAt":"{}","source":"npx-cli",)"
                    R"("cmdline":"node orrery-notes/build.js"}})",
                    pid, theirs.port(), test::started_at_text(test::start_seconds(pid) - 60)));
    set_choice(standing);
    const auto outcome = boot();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, theirs.port());
    EXPECT_TRUE(child_pid().has_value());
    EXPECT_FALSE(lifecycle_detection().copy().has_value());
    EXPECT_FALSE(log.contains(fmt::format("port {}", theirs.port()))) << log.text();
    EXPECT_TRUE(log.contains(fmt::format("pruning stale lock {} (pid={}", lock.string(), pid)));
    // The stale lock is removed, while the process that now has its pid keeps running.
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_TRUE(lookalike->running());
    framework::tasks().block_on(stop_sidecar(state));
  }
  EXPECT_TRUE(theirs.seen().empty());
}

// "Stop it and use desktop app" as the standing choice: the running instance is asked with
// SIGTERM and has 3 s to end; one that stays is killed, and the lock it could not remove goes.
TEST_F(Boot, StopAndReplaceAsksWithSigtermThenKillsAfterThreeSeconds) {
  struct Case {
    const char* name;
    bool ignores_sigterm;
  };
  for (const auto& c : {Case{"ends when asked", false}, Case{"ignores SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    const auto record = home.path() / fmt::format("record-{}", c.ignores_sigterm);
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"ORRERY_LOOM_SOURCE", "npx-cli"},
                                           {"ORRERY_STANDIN_RECORD", record.string()}};
    if (c.ignores_sigterm) {
      env["ORRERY_STANDIN_IGNORE_SIGTERM"] = "1";
    }
    auto running = test::StandIn::start(env);
    ASSERT_NE(running.port, 0);
    const auto pid = static_cast<std::uint32_t>(running.process->pid());
    const auto lock = home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
    ASSERT_TRUE(std::filesystem::exists(lock));
    set_choice("stop-and-replace");
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = boot();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, running.port);
    EXPECT_NE(test::read_file(record).find(fmt::format("signal {}", SIGTERM)), std::string::npos)
        << test::read_file(record);
    // A runtime that ignores SIGTERM is killed, so wait reports 128 + SIGKILL; one that obeys
    // exits with 0.
    EXPECT_EQ(running.process->wait(5s), c.ignores_sigterm ? 128 + SIGKILL : 0);
    // The lock goes in both cases, including when the killed process could not remove it itself.
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(log.contains(fmt::format("pid {} did not exit, force-killing", pid)),
              c.ignores_sigterm);
    if (c.ignores_sigterm) {
      // 2900 ms rather than 3 s leaves slack for clock rounding around the grace period.
      EXPECT_GE(took, 2900ms);
    }
    framework::tasks().block_on(stop_sidecar(state));
  }
}

TEST_F(Boot, TwoHealthyInstancesStartOneOfItsOwnWithoutAsking) {
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"ORRERY_LOOM_SOURCE", "npx-cli"}};
  auto a = test::StandIn::start(env);
  auto b = test::StandIn::start(env);
  set_choice("ask");
  // With two healthy candidates there is no single instance to offer, so even "ask" leads to a
  // spawn of its own without a modal.
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(*outcome, a.port);
  EXPECT_NE(*outcome, b.port);
  EXPECT_FALSE(lifecycle_detection().copy().has_value());
}

TEST_F(Boot, BypassScanOnceSkipsTheChoiceAndIsCleared) {
  auto running =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  set_choice("ask");
  state->with([](SidecarState& s) { s.bypass_scan_once = true; });
  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(*outcome, running.port);
  // The flag is cleared after one use, so only this boot skips the gate.
  EXPECT_FALSE(state->copy().bypass_scan_once);
  EXPECT_TRUE(log.contains("sidecar spawn: bypass_scan_once active, skipping lifecycle gate"));
}

struct ChoiceCase {
  // nullopt means no choice source is registered at all.
  std::optional<std::string> choice;
};

class StandingChoice : public Boot, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(StandingChoice, OneHealthyInstanceFollowsTheChoice) {
  auto running =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "npx-cli"}});
  ASSERT_NE(running.port, 0);
  const auto running_pid = static_cast<std::uint32_t>(running.process->pid());
  // A runtime that fails its health check is passed over.
  auto sick = test::StandIn::start({{"HOME", home.path().string()},
                                    {"ORRERY_LOOM_SOURCE", "node-direct"},
                                    {"ORRERY_STANDIN_FAIL_HEALTH", "1"}});
  ASSERT_NE(sick.port, 0);
  const auto choice = GetParam().choice;
  if (choice) {
    set_choice(*choice);
  }
  const auto outcome = boot();
  // For every choice, the failing candidate is passed over and the healthy one is detected, before
  // the choice decides what happens next.
  EXPECT_TRUE(log.contains(
      fmt::format("ignoring stale loom candidate at port {} pid {} — /api/health did not respond",
                  sick.port, sick.process->pid())));
  EXPECT_TRUE(log.contains(
      fmt::format("sidecar spawn paused — external instance detected at port {} pid {}",
                  running.port, running_pid)));
  // A missing choice and the unknown "something-else" both take the "ask" branch.
  const std::string value = choice.value_or("ask");
  if (value == "use-existing") {
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, running.port);
    EXPECT_EQ(state->copy().port, running.port);
    EXPECT_FALSE(child_pid().has_value());
    EXPECT_TRUE(log.contains(
        fmt::format("lifecycleDefault=use-existing — using port {} without modal", running.port)));
  } else if (value == "run-alongside") {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, running.port);
    EXPECT_TRUE(pid_is_alive(running_pid));
    EXPECT_TRUE(log.contains("lifecycleDefault=run-alongside — proceeding with normal spawn"));
  } else if (value == "stop-and-replace") {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(*outcome, running.port);
    // The replaced runtime has ended within 1 s after the boot returns.
    EXPECT_TRUE(running.process->wait(1s).has_value());
    EXPECT_TRUE(log.contains(
        fmt::format("lifecycleDefault=stop-and-replace — SIGTERM pid {}", running_pid)));
  } else {
    // "ask" fails the boot with the pending-modal reason, records the detected pid and port, and
    // spawns nothing.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "lifecycle-modal-pending");
    const auto detected = lifecycle_detection().copy();
    ASSERT_TRUE(detected.has_value());
    EXPECT_EQ(detected->pid, running_pid);
    EXPECT_EQ(detected->port, running.port);
    EXPECT_FALSE(child_pid().has_value());
    EXPECT_FALSE(log.contains("spawning sidecar"));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, StandingChoice,
                         ::testing::Values(ChoiceCase{"use-existing"}, ChoiceCase{"run-alongside"},
                                           ChoiceCase{"stop-and-replace"}, ChoiceCase{"ask"},
                                           ChoiceCase{"something-else"}, ChoiceCase{std::nullopt}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& param_info) {
                           // Test names must be identifiers, so hyphens become underscores and the
                           // nullopt case is named "no_store".
                           std::string name = param_info.param.choice.value_or("no_store");
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(DetectedInstanceJson, FieldsInOrder) {
  const process_discovery::DetectedInstance instance{
      .started_at = "2024-01-01T00:00:00Z",
      .cmdline = "node orrery",
      .pid = 12,
      .port = 3000,
      .source = process_discovery::InstanceSource::NodeDirect};
  // Keys come out in a fixed order (pid, port, startedAt, source, cmdline) whatever the order of
  // the struct's fields, and NodeDirect serialises as "node-direct".
  EXPECT_EQ(
      serialize_detected_instance(instance).dump(),
      R"({"pid":12,"port":3000,"startedAt":"2024-01-01T00:00:00Z","source":"node-direct","cmdline":"node orrery"})");
}

TEST(NavigateMain, WithoutMainWindow) {
  framework::HeadlessApp app;
  const auto result = framework::tasks().block_on(navigate_main_to_port(app.handle(), 1234));
  ASSERT_FALSE(result);
  // A headless app has no main window, so navigation fails with that message.
  EXPECT_EQ(result.error(), "main window not found");
}

TEST_F(Boot, NothingIsSpawnedOnceTheExitHasBegun) {
  // The exit has begun before the boot, which must then refuse with exit_in_progress.
  shutdown_sidecar_blocking(state);
  const auto outcome = boot();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), exit_in_progress);
  EXPECT_FALSE(child_pid().has_value());
  EXPECT_EQ(SIDECAR_PID.load(), 0u);
}

TEST_F(Boot, TheExitWaitsForABootInFlightAndStopsWhatItSpawnedInOrder) {
  // The exit comes while the boot is on its way to the spawn.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  framework::tasks().spawn(
      [](framework::AppHandle handle, SharedSidecarState shared,
         std::shared_ptr<std::atomic<bool>> done) -> framework::Task<void> {
        (void)co_await boot_sidecar(std::move(handle), std::move(shared));
        *done = true;
      }(app.handle(), state, finished),
      "boot in flight");
  // The exit is started only once the boot has logged its spawn, so it overlaps the boot in
  // flight.
  ASSERT_TRUE(test::wait_until([&] { return log.contains("spawning sidecar"); }));
  shutdown_sidecar_blocking(state);

  // Whatever the boot spawned was recorded in time, asked to stop, and is gone with its lock.
  const auto runtime_dir = home.path() / ".orrery" / "runtime";
  EXPECT_FALSE(child_pid().has_value());
  EXPECT_EQ(SIDECAR_PID.load(), 0u);
  // The background boot must still finish, within 15 s.
  EXPECT_TRUE(test::wait_until([&] { return finished->load(); }, 15s));
  std::error_code ec;
  // With the error_code form, a runtime dir that does not exist yields an empty range instead of
  // throwing. Any entry left is a failure.
  for (const auto& entry : std::filesystem::directory_iterator(runtime_dir, ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  EXPECT_FALSE(log.contains("exited unexpectedly")) << log.text();
  // The spawned child was stopped by the exit, so there is no unexpected exit and no force-kill.
  EXPECT_FALSE(log.contains("force-killing")) << log.text();
}

}  // namespace
}  // namespace orrery::sidecar
