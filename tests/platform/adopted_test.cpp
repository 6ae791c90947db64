#include "platform/adopted.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "support/left_behind.hpp"
#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;

// Runs `sleep` in a fresh child of this process; `how` shapes it before the exec.
template <class Shape>
std::uint32_t sleeper(Shape how) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    how();
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  return static_cast<std::uint32_t>(pid);
}

bool still_a_child(std::uint32_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

class AdoptedProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (const auto pid : started) {
      kill_process(pid);
      ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::vector<std::uint32_t> started;
};

TEST_F(AdoptedProcesses, WhatCameFromAnotherSessionIsEndedAndReapedTheRestIsLeftAlone) {
  const auto orphan = test::left_behind({});
  ASSERT_NE(orphan, 0u);
  started.push_back(orphan);
  ASSERT_TRUE(test::wait_until([&] { return parent_pid(orphan) == current_process_id(); }, 2s));
  // A child some code of this process waits for, in a session of its own.
  auto claimed = spawn_piped("/bin/sleep", {"sleep", "30"}, {});
  ASSERT_TRUE(claimed) << claimed.error();
  started.push_back(claimed->pid);
  // One in this process's own session, as the toolkit's helpers are.
  const auto toolkit = sleeper([] {});
  started.push_back(toolkit);
  // One started for the user, whose session is spared.
  const auto for_user = sleeper([] { ::setsid(); });
  started.push_back(for_user);
  spare_session(for_user);
  ASSERT_TRUE(test::wait_until(
      [&] { return ::getsid(static_cast<pid_t>(for_user)) == static_cast<pid_t>(for_user); }, 2s));

  const auto ended = end_adopted_processes(2s);
  EXPECT_EQ(ended, (std::vector<EndedProcess>{{orphan, "sleep"}}));
  EXPECT_FALSE(process_alive(orphan));
  // Reaped: no zombie is left of it.
  EXPECT_FALSE(still_a_child(orphan));
  for (const auto kept : {claimed->pid, toolkit, for_user}) {
    EXPECT_TRUE(process_alive(kept)) << kept;
  }
  // The claimed child is still there for its own waiter to reap.
  kill_process(claimed->pid);
  EXPECT_TRUE(test::wait_until([&] { return child_has_ended(claimed->pid); }, 2s));
  EXPECT_TRUE(still_a_child(claimed->pid));
  (void)end_adopted_processes(200ms);
  EXPECT_TRUE(still_a_child(claimed->pid));
  EXPECT_TRUE(try_wait_child(claimed->pid).has_value());
  ::close(claimed->stdout_fd);
  ::close(claimed->stderr_fd);
}

TEST_F(AdoptedProcesses, TheGroupOfAnEndedLeaderIsReapedAndTheLeaderKept) {
  // The leader starts two members of its group and ends; they come to this process.
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    for (int i = 0; i < 2; ++i) {
      if (::fork() == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
      }
    }
    ::_exit(0);
  }
  const auto pgid = static_cast<std::uint32_t>(leader);
  started.push_back(pgid);
  ASSERT_TRUE(test::wait_until([&] { return child_has_ended(pgid); }, 2s));
  std::vector<std::uint32_t> members;
  ASSERT_TRUE(test::wait_until(
      [&] {
        members.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const auto name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") == std::string::npos &&
              std::stoul(name) != pgid && ::getpgid(std::stoi(name)) == leader) {
            members.push_back(static_cast<std::uint32_t>(std::stoul(name)));
          }
        }
        return members.size() == 2 && std::all_of(members.begin(), members.end(), [](auto pid) {
                 return parent_pid(pid) == current_process_id();
               });
      },
      2s));
  ::kill(-leader, SIGKILL);

  reap_group_members(pgid, 2s);
  for (const auto member : members) {
    EXPECT_FALSE(still_a_child(member)) << member;
  }
  // The leader's number stays taken until its own waiter reaps it.
  EXPECT_TRUE(still_a_child(pgid));
}

// The ended processes below this process that nobody has reaped yet.
std::size_t zombie_children() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (parent_pid(pid) == current_process_id() && !process_alive(pid) &&
        process_group(pid).has_value()) {
      ++count;
    }
  }
  return count;
}

// A runtime that runs short jobs in the background ten times a second: each job's starter ends at
// once, so the job comes to this process and ends there. Gathered as they end, they do not pile
// up; the children that other code waits for are left to it; the exit's sweep counts only what
// still ran.
TEST_F(AdoptedProcesses, DetachedJobsAreGatheredAsTheyEndNotLeftAsZombiesUntilExit) {
  const auto runner = sleeper([] {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", "while :; do (/bin/true &); sleep 0.1; done", nullptr);
  });
  started.push_back(runner);
  // Ended children that code of this process waits for: one claimed, one in its own session.
  auto claimed = spawn_piped("/bin/true", {"true"}, {});
  ASSERT_TRUE(claimed) << claimed.error();
  const auto toolkit = sleeper([] { ::_exit(0); });
  started.push_back(toolkit);
  ASSERT_TRUE(test::wait_until([&] { return child_has_ended(claimed->pid); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return child_has_ended(toolkit); }, 5s));

  // Nobody gathering: the jobs' ends pile up.
  ASSERT_TRUE(test::wait_until([] { return zombie_children() >= 15; }, 30s)) << zombie_children();
  EXPECT_GE(gather_ended_adopted(), 8u);
  // Gathered every 250 ms, a few stay at any time: the two kept for their waiters and the jobs
  // of the last quarter second.
  std::size_t most = 0;
  for (int pass = 0; pass < 8; ++pass) {
    std::this_thread::sleep_for(250ms);
    most = std::max(most, zombie_children());
    (void)gather_ended_adopted();
  }
  EXPECT_LE(most, 8u);
  EXPECT_TRUE(still_a_child(claimed->pid));
  EXPECT_TRUE(still_a_child(toolkit));

  // A job ended just now is not counted among what the exit ends.
  ASSERT_TRUE(test::wait_until([] { return zombie_children() >= 3; }, 10s));
  const auto ended = end_adopted_processes(2s);
  ASSERT_FALSE(ended.empty());
  EXPECT_NE(std::find_if(ended.begin(), ended.end(),
                         [&](const EndedProcess& process) { return process.pid == runner; }),
            ended.end());
  for (const auto& process : ended) {
    EXPECT_FALSE(process.name.empty()) << process.pid;
  }
  EXPECT_TRUE(try_wait_child(claimed->pid).has_value());
  ::close(claimed->stdout_fd);
  ::close(claimed->stderr_fd);
}

// The live processes named `comm`.
std::vector<std::uint32_t> live_named(const std::string& comm) {
  std::vector<std::uint32_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (test::read_file(entry.path() / "comm") == comm + "\n" && process_alive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// A worker that every 2 ms forks itself into a new session and lets its parent end comes back to
// this process each time; the exit's sweep outruns it, run after run.
TEST_F(AdoptedProcesses, AWorkerThatKeepsForkingIntoNewSessionsDoesNotEscapeTheSweep) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_NAME, "reforker");
      for (;;) {
        ::setsid();
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
        if (::fork() != 0) {
          ::_exit(0);
        }
      }
    }
    ASSERT_TRUE(test::wait_until([] { return !live_named("reforker").empty(); }, 5s));
    std::this_thread::sleep_for(50ms);
    (void)end_adopted_processes(2s);
    EXPECT_TRUE(test::wait_until([] { return live_named("reforker").empty(); }, 1s))
        << live_named("reforker").size();
    // One that escaped anyway must not spoil the next run.
    for (int sweep = 0; sweep < 100 && !live_named("reforker").empty(); ++sweep) {
      for (const auto pid : live_named("reforker")) {
        kill_process(pid);
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace
}  // namespace orrery::platform
