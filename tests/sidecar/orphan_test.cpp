// Which runtimes a boot ends as orphans of an earlier shell, and which processes it never kills.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "framework/headless.hpp"
#include "platform/process.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/runtime_commands.hpp"
#include "sidecar/shell_marker.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view orphan_warning =
    "found orphaned App-shell sidecar pid {} on boot; terminating before spawning a new one";

// The marker a shell that has since ended would have left: a real process's pid and start time,
// taken before that process is ended.
std::string marker_of_ended_shell() {
  test::Process shell("/bin/sleep", {"30"}, {});
  const auto identity = platform::process_identity(static_cast<std::uint32_t>(shell.pid()));
  shell.signal(SIGKILL);
  shell.wait(5s);
  return fmt::format("{}:{}", shell.pid(), identity ? identity->start_ticks : 0);
}

class Orphans : public ::testing::Test {
 protected:
  void SetUp() override { test::use_built_sidecar(); }
  void TearDown() override {
    framework::tasks().block_on(stop_sidecar(state));
    for (const auto pid : m_started) {
      platform::kill_process(pid);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Adopted processes that ended while this process was their sub-reaper.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts `program` through a shell that exits at once, so that the process is adopted by
  // init or by the nearest sub-reaper, as after its shell was killed. Gives its pid.
  std::uint32_t start_adopted(const std::string& command,
                              const std::map<std::string, std::string>& env) {
    const auto pid_file = home.path() / fmt::format("adopted-{}.pid", m_started.size());
    test::Process launcher(
        "/bin/sh", {"-c", fmt::format("{} & echo $! > '{}'", command, pid_file.string())}, env);
    launcher.wait(5s);
    const auto pid = static_cast<std::uint32_t>(std::stoul(test::read_file(pid_file)));
    m_started.push_back(pid);
    return pid;
  }

  std::uint32_t start_adopted_runtime(const std::map<std::string, std::string>& env) {
    const auto out = home.path() / fmt::format("runtime-{}.out", m_started.size());
    const auto pid =
        start_adopted(fmt::format("'{}' --port 0 > '{}' 2>&1",
                                  (test::binary_dir() / "orrery-server").string(), out.string()),
                      env);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::read_file(out).find("LISTEN_PORT=") != std::string::npos; }));
    return pid;
  }

  // A lock file as a runtime started by a shell writes it, naming `pid`.
  void write_shell_lock(std::uint32_t pid) {
    const auto dir = home.path() / ".orrery" / "runtime";
    std::filesystem::create_directories(dir);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    test::write_file(dir / fmt::format("loom-{}.lock", pid),
                     fmt::format(R"({{"pid":{},"port":1,"startedAt":"{:%Y-%m-%dT%H:%M:%S}Z",)"
                                 R"("source":"app-shell","cmdline":"orrery-server --port 0"}})",
                                 pid, now));
  }

  BootOutcome boot() {
    auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    return std::move(*outcome);
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();

 private:
  std::vector<std::uint32_t> m_started;
};

TEST_F(Orphans, ARuntimeOfAnEndedShellAdoptedByALiveSubReaperIsEnded) {
  // A desktop session's service manager adopts what a killed shell leaves behind.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto orphan =
      start_adopted_runtime({{"ORRERY_LOOM_SOURCE", "app-shell"},
                             {std::string(shell_marker_name), marker_of_ended_shell()}});
  ASSERT_EQ(platform::parent_pid(orphan), platform::current_process_id());
  ASSERT_EQ(runtime_owner(orphan), RuntimeOwner::GoneShell);

  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(pid_is_alive(orphan));
  EXPECT_TRUE(log.contains(fmt::format(orphan_warning, orphan))) << log.text();
  EXPECT_NE(state->copy().child_pid, orphan);
}

// A runtime that a killed shell left behind took its workers with it into the orphanhood: one in
// its process group without the marker, one in it with the marker, and a double-forked daemon
// in a session of its own with the marker. The next start ends them all with the runtime, and
// nothing that is not of that runtime's making.
TEST_F(Orphans, AnOrphansGroupAndWhatCarriesItsShellsMarkerEndWithIt) {
  const auto marker = marker_of_ended_shell();
  const auto record = home.path() / "record";
  const auto out = home.path() / "runtime.out";
  const auto unmarked_pid_file = home.path() / "unmarked.pid";
  // The runtime leads a group of its own, as the shell starts it: a shell made leader starts the
  // unmarked worker, then becomes the runtime.
  const auto runtime = start_adopted(
      fmt::format("setsid /bin/sh -c \"env -u {} /bin/sleep 300 & echo \\$! > '{}'; exec '{}' "
                  "--port 0 > '{}' 2>&1\"",
                  shell_marker_name, unmarked_pid_file.string(),
                  (test::binary_dir() / "orrery-server").string(), out.string()),
      {{"ORRERY_LOOM_SOURCE", "app-shell"},
       {std::string(shell_marker_name), marker},
       {"ORRERY_STANDIN_HELPERS", "1"},
       {"ORRERY_STANDIN_RECORD", record.string()}});
  ASSERT_TRUE(test::wait_until([&] {
    return test::read_file(out).find("LISTEN_PORT=") != std::string::npos;
  })) << test::read_file(out);
  ASSERT_EQ(platform::process_group(runtime), runtime);
  ASSERT_EQ(runtime_owner(runtime), RuntimeOwner::GoneShell);
  const auto pid_after = [&](const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos
               ? 0u
               : static_cast<std::uint32_t>(std::stoul(text.substr(at + key.size())));
  };
  const auto recorded = test::read_file(record);
  const auto helper = pid_after(recorded, "helper pid=");
  const auto daemon = pid_after(recorded, "detached pid=");
  const auto unmarked = pid_after(test::read_file(unmarked_pid_file), "");
  ASSERT_NE(helper, 0u) << recorded;
  ASSERT_NE(daemon, 0u) << recorded;
  ASSERT_NE(unmarked, 0u);
  EXPECT_EQ(platform::process_group(helper), runtime);
  EXPECT_EQ(platform::process_group(unmarked), runtime);
  EXPECT_NE(platform::process_group(daemon), runtime);

  // What stays: the ended shell's marker in this process's own group, this shell's own marker,
  // a process of ours in a group of its own without a marker, and another user's process with
  // the ended shell's marker.
  test::Process in_our_group("/bin/sleep", {"300"}, {{std::string(shell_marker_name), marker}});
  const auto ours_marked = start_adopted("exec setsid /bin/sleep 300",
                                         {{std::string(shell_marker_name), own_shell_marker()}});
  const auto unrelated = start_adopted("exec setsid /bin/sleep 300", {});
  std::optional<test::Process> other_user;
  if (test::OtherUsersRuntime::possible()) {
    other_user.emplace(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep",
                                 "300"},
        std::map<std::string, std::string>{{std::string(shell_marker_name), marker}});
  }

  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(log.contains(fmt::format(orphan_warning, runtime))) << log.text();
  for (const auto pid : {runtime, helper, daemon, unmarked}) {
    EXPECT_TRUE(test::wait_until([&] { return !pid_is_alive(pid); }, 10s)) << pid;
  }
  EXPECT_TRUE(
      log.contains(fmt::format("ended 3 process(es) orphaned sidecar pid {} left behind", runtime)))
      << log.text();
  EXPECT_TRUE(in_our_group.running());
  EXPECT_TRUE(pid_is_alive(ours_marked));
  EXPECT_TRUE(pid_is_alive(unrelated));
  if (other_user) {
    EXPECT_TRUE(other_user->running());
  }
  EXPECT_TRUE(pid_is_alive(*state->copy().child_pid));
}

struct SurvivorCase {
  const char* name;
  // Environment of the adopted runtime; the marker value "self" stands for this process.
  std::map<std::string, std::string> env;
};

class OrphanSurvivors : public Orphans, public ::testing::WithParamInterface<SurvivorCase> {};

TEST_P(OrphanSurvivors, AnAdoptedRuntimeWhoseShellIsNotKnownToHaveEndedIsLeftRunning) {
  auto env = GetParam().env;
  if (auto marker = env.find(std::string(shell_marker_name));
      marker != env.end() && marker->second == "self") {
    marker->second = own_shell_marker();
  }
  const auto runtime = start_adopted_runtime(env);
  ASSERT_TRUE(pid_is_alive(runtime));

  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(pid_is_alive(runtime));
  EXPECT_FALSE(log.contains("found orphaned")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrphanSurvivors,
    ::testing::Values(
        // Run by hand or as a service: no shell ever named it.
        SurvivorCase{"unmarked", {{"ORRERY_LOOM_SOURCE", "app-shell"}}},
        // Its shell still runs although the runtime was re-parented.
        SurvivorCase{"shell_alive",
                     {{"ORRERY_LOOM_SOURCE", "app-shell"}, {"ORRERY_SHELL_INSTANCE", "self"}}},
        SurvivorCase{"marker_unreadable",
                     {{"ORRERY_LOOM_SOURCE", "app-shell"}, {"ORRERY_SHELL_INSTANCE", "x:y"}}}),
    [](const ::testing::TestParamInfo<SurvivorCase>& param_info) { return param_info.param.name; });

TEST_F(Orphans, AStaleShellLockNamingAnUnrelatedProcessNeverKillsIt) {
  // The lock's pid names a process that is no runtime, adopted by init. A lock written after it
  // started may be a live runtime's of another PID namespace: kept, but not believed.
  const auto plain = start_adopted("exec /bin/sleep 30", {});
  write_shell_lock(plain);

  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(pid_is_alive(plain));
  EXPECT_FALSE(log.contains("found orphaned")) << log.text();
  EXPECT_TRUE(log.contains(fmt::format("unlisted (pid={} is not proven", plain))) << log.text();
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".orrery" / "runtime" /
                                      fmt::format("loom-{}.lock", plain)));
}

struct KilledShellCase {
  const char* name;
  // The runtime outlived its shell (its parent-death signal cleared), or died with it.
  bool runtime_survives;
};

class KilledShell : public Orphans, public ::testing::WithParamInterface<KilledShellCase> {};

// A shell ended by SIGKILL (or a crash) runs no exit: what its runtime started and that ignores
// SIGTERM — a worker in the runtime's group and a double-forked daemon, both carrying the shell's
// marker — lives on. The next start ends every such process, whether or not the runtime itself
// survived, and even when the instance scan runs out of time.
TEST_P(KilledShell, WhatCarriesTheMarkerOfAGoneShellIsEndedAtTheNextStart) {
  const auto marker = marker_of_ended_shell();
  const auto record = home.path() / "record";
  const auto out = home.path() / "runtime.out";
  const auto runtime =
      start_adopted(fmt::format("exec setsid '{}' --port 0 > '{}' 2>&1",
                                (test::binary_dir() / "orrery-server").string(), out.string()),
                    {{"ORRERY_LOOM_SOURCE", "app-shell"},
                     {std::string(shell_marker_name), marker},
                     {"ORRERY_STANDIN_HELPERS", "stubborn"},
                     {"ORRERY_STANDIN_RECORD", record.string()}});
  ASSERT_TRUE(test::wait_until([&] {
    const auto text = test::read_file(record);
    return text.find("helper pid=") != std::string::npos &&
           text.find("detached pid=") != std::string::npos &&
           test::read_file(out).find("LISTEN_PORT=") != std::string::npos;
  })) << test::read_file(out);
  const auto pid_after = [](const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos
               ? 0u
               : static_cast<std::uint32_t>(std::stoul(text.substr(at + key.size())));
  };
  const auto recorded = test::read_file(record);
  const auto helper = pid_after(recorded, "helper pid=");
  const auto daemon = pid_after(recorded, "detached pid=");
  ASSERT_NE(helper, 0u);
  ASSERT_NE(daemon, 0u);
  if (!GetParam().runtime_survives) {
    platform::kill_process(runtime);
    ASSERT_TRUE(test::wait_until([&] { return !pid_is_alive(runtime); }));
  }
  // A scan that never makes its budget: hundreds of lock files to read, and 1 ms for it.
  test::Process gone("/bin/true", {}, {});
  ASSERT_TRUE(gone.wait(5s).has_value());
  const auto gone_pid = static_cast<std::uint32_t>(gone.pid());
  write_shell_lock(gone_pid);
  const auto locks = home.path() / ".orrery" / "runtime";
  for (int copy = 0; copy < 300; ++copy) {
    std::filesystem::copy_file(locks / fmt::format("loom-{}.lock", gone_pid),
                               locks / fmt::format("loom-copy-{}.lock", copy));
  }
  auto timings = test::patient_timings();
  timings.scan_budget = std::chrono::milliseconds(1);
  set_supervision_timings(timings);

  const auto outcome = boot();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(log.contains("exceeded 1ms budget")) << log.text();
  for (const auto pid : {runtime, helper, daemon}) {
    EXPECT_TRUE(test::wait_until([&] { return !pid_is_alive(pid); }, 10s)) << pid;
  }
  // A runtime that still ran is stopped as an orphan; either way what was ended is said.
  if (GetParam().runtime_survives) {
    EXPECT_TRUE(log.contains(fmt::format(orphan_warning, runtime))) << log.text();
  }
  EXPECT_TRUE(log.contains("found orphaned") || log.contains(" process(es) ")) << log.text();
  EXPECT_TRUE(pid_is_alive(*state->copy().child_pid));
}

INSTANTIATE_TEST_SUITE_P(Table, KilledShell,
                         ::testing::Values(KilledShellCase{"runtime_survives", true},
                                           KilledShellCase{"runtime_died_with_its_shell", false}),
                         [](const ::testing::TestParamInfo<KilledShellCase>& param_info) {
                           return param_info.param.name;
                         });

TEST_F(Orphans, StopCommandsRefuseAListedPidThatIsNoLongerARuntime) {
  const auto sleeper = start_adopted("exec /bin/sleep 30", {});
  write_shell_lock(sleeper);
  const auto refused = framework::tasks().block_on(
      [](std::uint32_t pid) -> framework::Task<std::optional<Result<nlohmann::json>>> {
        co_return co_await stop_loom_instance(pid);
      }(sleeper));
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), fmt::format("pid {} is not a known loom instance", sleeper));
  EXPECT_TRUE(pid_is_alive(sleeper));
}

}  // namespace
}  // namespace orrery::sidecar
