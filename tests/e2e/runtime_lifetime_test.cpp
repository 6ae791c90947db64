// The runtime never outlives its shell and never runs twice: the real program under Xvfb, the
// stand-in runtime beside it with its own parent watch off.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "platform/process.hpp"
#include "support/app_under_test.hpp"
#include "support/own_display.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class RuntimeLifetime : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto pid : started_pids()) {
      platform::kill_process(pid);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> all{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
        {"LOCALAPPDATA", appdata.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"ORRERY_STANDIN_RECORD", record_path().string()},
    };
    all.merge(extra);
    return all;
  }
  std::filesystem::path record_path() const { return scratch.path() / "record"; }
  std::string record() const { return test::read_file(record_path()); }
  std::string log() const {
    return test::read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log");
  }

  // Pids of every runtime started so far, in order.
  std::vector<std::uint32_t> started_pids() const {
    std::vector<std::uint32_t> pids;
    const auto text = record();
    for (auto at = text.find("started pid="); at != std::string::npos;
         at = text.find("started pid=", at + 1)) {
      pids.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at + 12))));
    }
    return pids;
  }

  bool shown() const { return record().find("page /") != std::string::npos; }

  test::TempDir home;
  test::TempDir runtime_dir;
  test::TempDir appdata;
  test::TempDir scratch;
};

TEST_F(RuntimeLifetime, AKilledShellTakesItsRuntimeWithinASecond) {
  test::Process app(test::binary_dir() / "orrery-desktop", {}, env());
  ASSERT_TRUE(test::wait_until([&] { return shown(); }, test::start_bound)) << log();
  const auto pid = started_pids().at(0);
  ASSERT_TRUE(platform::process_alive(pid));
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(test::hang_bound).has_value());
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound));
  // It was asked to end (SIGTERM), so it could remove its lock file on the way.
  EXPECT_NE(record().find("signal 15"), std::string::npos) << record();
  EXPECT_TRUE(test::wait_until(
      [&] {
        return !std::filesystem::exists(home.path() / ".orrery" / "runtime" /
                                        fmt::format("loom-{}.lock", pid));
      },
      test::hang_bound));
}

TEST_F(RuntimeLifetime, ARuntimeLeftUnderASubReaperIsEndedByTheNextStart) {
  // As on a desktop, where the session's service manager adopts what a killed shell leaves.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The runtime drops the death signal the shell gave it, to stand for a runtime that outlived
  // its shell anyway.
  const auto with_env = env({{"ORRERY_STANDIN_CLEAR_DEATH_SIGNAL", "1"}});
  std::uint32_t orphan = 0;
  {
    test::Process first(test::binary_dir() / "orrery-desktop", {}, with_env);
    ASSERT_TRUE(test::wait_until([&] { return shown(); }, test::start_bound)) << log();
    orphan = started_pids().at(0);
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(test::hang_bound).has_value());
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(platform::process_alive(orphan));
  ASSERT_EQ(platform::parent_pid(orphan), platform::current_process_id());

  test::Process second(test::binary_dir() / "orrery-desktop", {}, with_env);
  const auto warning = fmt::format(
      "[orrery_desktop_lib::sidecar][WARN] found orphaned App-shell sidecar pid {} on boot; "
      "terminating before spawning a new one",
      orphan);
  ASSERT_TRUE(
      test::wait_until([&] { return log().find(warning) != std::string::npos; }, test::start_bound))
      << log();
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(orphan); }, test::hang_bound));
  ASSERT_TRUE(test::wait_until([&] { return started_pids().size() == 2; }, test::start_bound))
      << log();
  const auto replacement = started_pids().at(1);

  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(test::hang_bound), 0);
  EXPECT_TRUE(
      test::wait_until([&] { return !platform::process_alive(replacement); }, test::hang_bound));
}

// A runtime that runs short detached jobs ten times a second: each job comes to the shell, its
// sub-reaper, and ends there. The shell gathers them as they end, so none piles up as a zombie
// of the shell while it runs.
TEST_F(RuntimeLifetime, DetachedJobsOfTheRuntimeDoNotPileUpAsZombiesOfTheShell) {
  test::Process app(test::binary_dir() / "orrery-desktop", {},
                    env({{"ORRERY_STANDIN_DETACHED_JOBS", "1"}}));
  ASSERT_TRUE(test::wait_until([&] { return shown(); }, test::start_bound)) << log();
  const auto shell = static_cast<std::uint32_t>(app.pid());
  const auto shell_session = ::getsid(app.pid());
  std::set<std::uint32_t> came;
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    std::size_t zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      if (platform::parent_pid(pid) != shell ||
          ::getsid(static_cast<pid_t>(pid)) == shell_session) {
        continue;
      }
      came.insert(pid);
      if (!platform::process_alive(pid) && platform::process_group(pid).has_value()) {
        ++zombies;
      }
    }
    most = std::max(most, zombies);
    std::this_thread::sleep_for(20ms);
  }
  // The jobs did come to the shell; left there they would number about forty by now.
  EXPECT_GE(came.size(), 5u);
  EXPECT_LE(most, 8u);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(test::hang_bound), 0);
}

TEST_F(RuntimeLifetime, CtrlCInTheTerminalStopsTheRuntimeOnceInOrder) {
  // setsid gives the shell a process group of its own, like a terminal's foreground job.
  test::Process app("/usr/bin/setsid", {(test::binary_dir() / "orrery-desktop").string()}, env());
  ASSERT_TRUE(test::wait_until([&] { return shown(); }, test::start_bound)) << log();
  const auto pid = started_pids().at(0);
  ASSERT_EQ(::getpgid(app.pid()), app.pid());

  // What the terminal does on Ctrl+C: the signal to the whole foreground group.
  ASSERT_EQ(::kill(-app.pid(), SIGINT), 0);
  EXPECT_EQ(app.wait(test::hang_bound), 0) << log();
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound));

  const auto text = log();
  // The runtime saw no signal: it ended on the shell's shutdown request alone.
  EXPECT_EQ(record().find("signal"), std::string::npos) << record();
  EXPECT_NE(record().find("shutdown token="), std::string::npos) << record();
  EXPECT_NE(text.find(fmt::format("sidecar pid {} terminated during expected shutdown", pid)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("exited unexpectedly"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "spawning sidecar"), 1u) << text;
  EXPECT_EQ(started_pids().size(), 1u) << record();
}

// The pids after each `key` in a record, in order.
std::vector<std::uint32_t> pids_after(const std::string& text, const std::string& key) {
  std::vector<std::uint32_t> pids;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    pids.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at + key.size()))));
  }
  return pids;
}

// One shell of its own (home, runtime folder, log folder, record), whose runtimes start helpers:
// one in the runtime's group and one that left it for a session of its own.
struct ShellWithHelpers {
  explicit ShellWithHelpers(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
        {"LOCALAPPDATA", appdata.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
        {"ORRERY_STANDIN_HELPERS", "1"},
    };
    // What the case asks for wins.
    for (auto& [name, value] : extra) {
      env[name] = std::move(value);
    }
    app = std::make_unique<test::Process>(test::binary_dir() / "orrery-desktop",
                                          std::vector<std::string>{}, env);
  }
  ~ShellWithHelpers() {
    for (const auto pid : everything()) {
      platform::kill_process(pid);
    }
  }
  std::string record() const { return test::read_file(scratch.path() / "record"); }
  std::string log() const {
    return test::read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log");
  }
  std::vector<std::uint32_t> runtimes() const { return pids_after(record(), "started pid="); }
  std::vector<std::uint32_t> in_group() const { return pids_after(record(), "helper pid="); }
  std::vector<std::uint32_t> detached() const { return pids_after(record(), "detached pid="); }
  // Once the shell has ended: none of its runtimes or their helpers is left.
  void expect_nothing_outlived() const {
    for (const auto pid : everything()) {
      EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound))
          << "pid " << pid << " outlived its shell\n"
          << record() << log();
    }
  }
  std::vector<std::uint32_t> everything() const {
    auto all = runtimes();
    for (const auto& more : {in_group(), detached()}) {
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

  test::TempDir home;
  test::TempDir runtime_dir;
  test::TempDir appdata;
  test::TempDir scratch;
  std::unique_ptr<test::Process> app;
};

TEST_F(RuntimeLifetime, NothingARuntimeStartedOutlivesTheShell) {
  // Three shells at once: quit while the runtime runs, after the runtime was killed, and after it
  // crashed (each start of it crashes again, so several generations of helpers are left).
  using Env = std::map<std::string, std::string>;
  ShellWithHelpers quit(Env{});
  ShellWithHelpers killed(Env{});
  ShellWithHelpers crashed(Env{{"ORRERY_STANDIN_CRASH_AFTER_MS", "2000"}});
  for (auto* shell : {&quit, &killed, &crashed}) {
    // The helpers start before the runtime records its own start.
    ASSERT_TRUE(test::wait_until([&] { return !shell->runtimes().empty(); }, test::start_bound))
        << shell->log() << shell->record();
    const auto pid = static_cast<pid_t>(shell->detached().at(0));
    EXPECT_NE(::getsid(pid), static_cast<pid_t>(shell->runtimes().at(0)));
  }
  ASSERT_TRUE(test::wait_until([&] { return quit.record().find("page /") != std::string::npos; },
                               test::start_bound))
      << quit.log();

  ::kill(static_cast<pid_t>(killed.runtimes().at(0)), SIGKILL);
  ASSERT_TRUE(test::wait_until(
      [&] { return crashed.log().find("sidecar exited unexpectedly") != std::string::npos; },
      test::start_bound))
      << crashed.log();
  // The runtime's group goes with it at once, while the shell runs on.
  for (auto* shell : {&killed, &crashed}) {
    const auto helper = shell->in_group().at(0);
    EXPECT_TRUE(
        test::wait_until([&] { return !platform::process_alive(helper); }, test::hang_bound))
        << shell->log();
  }

  for (auto* shell : {&quit, &killed, &crashed}) {
    shell->app->signal(SIGTERM);
  }
  for (auto* shell : {&quit, &killed, &crashed}) {
    EXPECT_EQ(shell->app->wait(test::hang_bound), 0) << shell->log();
    shell->expect_nothing_outlived();
  }
}

// A helper that keeps nothing of its starter (no shell marker in an environment of its own, a
// session of its own, termination signals ignored) came to the shell as its reaper all the same,
// and goes with the shell's orderly exit.
TEST_F(RuntimeLifetime, ABareHelperInASessionOfItsOwnOutlivedTheShell) {
  ShellWithHelpers shell(std::map<std::string, std::string>{{"ORRERY_STANDIN_HELPERS", "bare"}});
  ASSERT_TRUE(test::wait_until([&] { return shell.record().find("page /") != std::string::npos; },
                               test::start_bound))
      << shell.log() << shell.record();
  const auto helper = shell.detached().at(0);
  ASSERT_TRUE(platform::process_alive(helper));
  EXPECT_EQ(::getsid(static_cast<pid_t>(helper)), static_cast<pid_t>(helper));
  EXPECT_EQ(test::read_file(fmt::format("/proc/{}/environ", helper)), "");
  ASSERT_EQ(platform::parent_pid(helper), static_cast<std::uint32_t>(shell.app->pid()));
  // It shrugs off the request to end that a marked helper would get.
  ::kill(static_cast<pid_t>(helper), SIGTERM);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(platform::process_alive(helper));

  shell.app->signal(SIGTERM);
  EXPECT_EQ(shell.app->wait(test::hang_bound), 0) << shell.log();
  shell.expect_nothing_outlived();
}

// Lock files left in a home's runtime folder.
std::vector<std::string> locks_in(const std::filesystem::path& home) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home / ".orrery" / "runtime", ec)) {
    found.push_back(entry.path().filename().string());
  }
  return found;
}

// The display goes away (a log-out, a crashed X server, a dropped forwarded session) under
// runtimes with workers: each shell still asks its runtime to shut down, ends everything the
// runtime started, leaves no lock, and is gone within the exit's bound (the runtime's stop, 8 s,
// and 5 s for the rest).
TEST_F(RuntimeLifetime, LosingTheDisplayStopsTheRuntimeAndAllItStarted) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Env env;
  };
  const std::vector<Row> rows{
      {"a runtime that obeys, its workers ignoring SIGTERM",
       {{"ORRERY_STANDIN_HELPERS", "stubborn"}}},
      {"a runtime ignoring the request and SIGTERM, a bare worker",
       {{"ORRERY_STANDIN_HELPERS", "bare"},
        {"ORRERY_STANDIN_IGNORE_SHUTDOWN", "1"},
        {"ORRERY_STANDIN_IGNORE_SIGTERM", "1"}}},
  };
  // Side by side, each on a display of its own.
  struct Run {
    std::unique_ptr<test::Process> xvfb;
    std::unique_ptr<ShellWithHelpers> shell;
  };
  std::vector<Run> runs;
  for (const auto& row : rows) {
    auto xvfb = test::display_server();
    const auto display = test::display_name(*xvfb);
    ASSERT_FALSE(display.empty()) << xvfb->stderr_text();
    auto env = row.env;
    env["DISPLAY"] = display;
    runs.push_back({std::move(xvfb), std::make_unique<ShellWithHelpers>(env)});
  }
  for (const auto& run : runs) {
    ASSERT_TRUE(test::wait_until(
        [&] { return run.shell->record().find("page /") != std::string::npos; }, test::start_bound))
        << run.shell->log() << run.shell->record();
    ASSERT_EQ(run.shell->detached().size(), 1u) << run.shell->record();
  }

  for (auto& run : runs) {
    run.xvfb->signal(SIGKILL);
  }
  const auto lost_at = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& shell = *runs[i].shell;
    ASSERT_TRUE(shell.app->wait(60s).has_value()) << shell.log();
    // The bound (8 s + 5 s), with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 20s) << shell.log();
    EXPECT_NE(shell.log().find("lost the connection to the display"), std::string::npos)
        << shell.log();
    // Asked first, with its token, as at a quit.
    EXPECT_NE(shell.record().find("shutdown token="), std::string::npos) << shell.record();
    shell.expect_nothing_outlived();
    EXPECT_EQ(locks_in(shell.home.path()), std::vector<std::string>{}) << shell.log();
  }
}

// The processes below `parent` named `name`.
std::vector<std::uint32_t> children_named(std::uint32_t parent, const std::string& name) {
  std::vector<std::uint32_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(dir));
    const auto identity = platform::process_identity(pid);
    if (identity && identity->exe_name == name && platform::parent_pid(pid) == parent) {
      found.push_back(pid);
    }
  }
  return found;
}

// Without a session bus the toolkit starts one of its own (dbus-launch) and the accessibility
// services on it. They came to the shell from another session and end with it, but the log
// counts and names as the runtime's only what the runtime left: its marked worker.
TEST_F(RuntimeLifetime, TheToolkitsOwnBusIsNotCountedAsLeftByTheRuntime) {
  const test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto xvfb = test::display_server();
  const auto display = test::display_name(*xvfb);
  ASSERT_FALSE(display.empty()) << xvfb->stderr_text();
  ShellWithHelpers shell(
      std::map<std::string, std::string>{{"DISPLAY", display}, {"NO_AT_BRIDGE", "0"}});
  ASSERT_TRUE(test::wait_until([&] { return shell.record().find("page /") != std::string::npos; },
                               test::start_bound))
      << shell.log() << shell.record();
  const auto shell_pid = static_cast<std::uint32_t>(shell.app->pid());
  // The bus's daemon forks away from dbus-launch, so it came to the shell.
  ASSERT_TRUE(
      test::wait_until([&] { return !children_named(shell_pid, "dbus-daemon").empty(); }, 60s))
      << shell.log();
  const auto bus = children_named(shell_pid, "dbus-daemon");
  const auto worker = shell.detached().at(0);

  shell.app->signal(SIGTERM);
  EXPECT_EQ(shell.app->wait(test::hang_bound), 0) << shell.log();
  const auto text = shell.log();
  EXPECT_NE(
      text.find(fmt::format(
          "[WARN] ended 1 process(es) the runtime left behind: orrery-server (pid {})\n", worker)),
      std::string::npos)
      << text;
  const auto others = text.find("process(es) that came to the shell from another session: ");
  ASSERT_NE(others, std::string::npos) << text;
  const auto others_line = text.substr(others, text.find('\n', others) - others);
  for (const auto pid : bus) {
    EXPECT_NE(others_line.find(fmt::format("dbus-daemon (pid {})", pid)), std::string::npos)
        << others_line;
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound))
        << pid;
  }
  EXPECT_EQ(others_line.find("orrery-server"), std::string::npos) << others_line;
  shell.expect_nothing_outlived();
}

// Zombies (ended, not reaped) whose parent is `parent`.
std::vector<std::uint32_t> zombies_of(std::uint32_t parent) {
  std::vector<std::uint32_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (platform::parent_pid(pid) == parent) {
      zombies.push_back(pid);
    }
  }
  return zombies;
}

// Each crash kills the runtime's group; its helper, ended, came to the shell, which reaps it then
// and not only at its exit.
TEST_F(RuntimeLifetime, GroupMembersKilledAtACrashStayedZombiesOfTheShell) {
  ShellWithHelpers shell(
      std::map<std::string, std::string>{{"ORRERY_STANDIN_CRASH_AFTER_MS", "1500"}});
  // The fourth crash within the minute gives up.
  ASSERT_TRUE(
      test::wait_until([&] { return count_of(shell.log(), "sidecar exited unexpectedly") == 4; },
                       4 * test::start_bound))
      << shell.log() << shell.record();
  const auto shell_pid = static_cast<std::uint32_t>(shell.app->pid());
  EXPECT_EQ(shell.in_group().size(), 4u) << shell.record();
  for (const auto helper : shell.in_group()) {
    EXPECT_TRUE(
        test::wait_until([&] { return !platform::process_alive(helper); }, test::hang_bound));
  }
  EXPECT_TRUE(test::wait_until([&] { return zombies_of(shell_pid).empty(); }, test::hang_bound))
      << zombies_of(shell_pid).size() << " zombie(s) of the shell\n"
      << shell.record();
  // The helpers that left the group live on until the exit.
  for (const auto helper : shell.detached()) {
    EXPECT_TRUE(platform::process_alive(helper)) << helper;
  }

  shell.app->signal(SIGTERM);
  EXPECT_EQ(shell.app->wait(test::hang_bound), 0) << shell.log();
  shell.expect_nothing_outlived();
}

// A link with a target goes to the system opener, which starts a program for the user (a browser)
// and ends: the program comes to the shell as its reaper, and stays when the shell ends.
constexpr const char* link_page = R"(<!doctype html><title>link</title><body style="margin:0">
<a href="https://example.org/for-the-user" target="_blank"
   style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">link</a>
<script>
(async () => {
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  fetch("/api/test-report", { method: "POST", body: JSON.stringify({ ready: !!window.__LOOM__ }) });
})();
</script>)";

class OpenedForTheUser : public test::RuntimePageFixture {};

TEST_F(OpenedForTheUser, WhatTheOpenerStartedOutlivesTheShell) {
  const auto browser_pid = scratch.path() / "browser";
  const auto opener = scratch.path() / "bin" / "gio";
  test::write_file(opener, "#!/bin/sh\necho \"gio $*\" >> '" + opened_path().string() +
                               "'\nsleep 300 &\necho $! > '" + browser_pid.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  test::write_file(scratch.path() / "page.html", link_page);
  test::AppUnderTest app(env());
  ASSERT_TRUE(test::wait_until([&] { return !reports().empty(); }, test::start_bound))
      << app.process().stderr_text();
  ASSERT_TRUE(test::wait_until([] { return !main_window().empty(); }, test::hang_bound));
  std::this_thread::sleep_for(500ms);

  click(main_window(), 300, 300);
  std::uint32_t browser = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto text = test::read_file(browser_pid);
        if (text.empty() || text.back() != '\n') {
          return false;
        }
        browser = static_cast<std::uint32_t>(std::stoul(text));
        return platform::parent_pid(browser) == static_cast<std::uint32_t>(app.process().pid());
      },
      test::hang_bound))
      << opened();

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0) << app.process().stderr_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(platform::process_alive(browser));
  platform::kill_process(browser);
}

}  // namespace
}  // namespace orrery
