/*
 * Tests spawn_child end to end by running shell scripts and small programs and draining their
 * ChildEvents stream on the shared task runtime. collect blocks until the Terminated event, and
 * lines_of splits the result into per-stream line lists compared with what the script printed.
 * FamilyScript has the child write its descendants' pids to temporary files, so tests can check
 * process groups and sessions after the child ends. The cases cover line splitting, argument and
 * environment passing, signal state, descriptor inheritance, overlong lines, session setup,
 * independence from the starting thread and start failure.
 */
#include "framework/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread, returning every event in arrival order; it stops at Terminated, or
// earlier if next() yields nothing.
std::vector<ChildEvent> collect(ChildEvents& events) {
  return tasks().block_on([&]() -> Task<std::vector<ChildEvent>> {
    std::vector<ChildEvent> all;
    while (auto event = co_await events.next()) {
      all.push_back(*event);
      if (event->kind == ChildEvent::Kind::Terminated) {
        break;
      }
    }
    co_return all;
  }());
}

// Keeps the text of one kind of event in order; for the first test's events with Stdout this gives
// one, three, four.
std::vector<std::string> lines_of(const std::vector<ChildEvent>& events, ChildEvent::Kind kind) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (event.kind == kind) {
      lines.push_back(event.text);
    }
  }
  return lines;
}

TEST(ChildProcess, DeliversLinesThenTheEndWithItsCode) {
  auto spawned =
      spawn_child("/bin/sh", {"-c", "echo one; echo two >&2; printf 'three\\r\\nfour'; exit 7"},
                  {{"EXTRA_VALUE", "x"}}, tasks().executor());
  ASSERT_TRUE(spawned) << spawned.error();
  const auto events = collect(*spawned->events);
  // "three\r\n" arrives as "three", so a carriage return before the line break is dropped, and
  // "four", which has no line break, still comes as a final line.
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout),
            (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr), (std::vector<std::string>{"two"}));
  ASSERT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, 7);
  // A normal exit reports its code with no signal.
  EXPECT_FALSE(events.back().signal.has_value());
}

TEST(ChildProcess, ArgumentsReachTheProgramUntouched) {
  // No shell runs here, so spaces, $, ; and backticks reach echo unexpanded as four arguments,
  // which echo joins with single spaces.
  auto spawned = spawn_child("/bin/echo", {"a b", "$HOME", ";", "`x`"}, {}, tasks().executor());
  ASSERT_TRUE(spawned);
  const auto events = collect(*spawned->events);
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout),
            (std::vector<std::string>{"a b $HOME ; `x`"}));
}

TEST(ChildProcess, EnvironmentIsInheritedWithExtras) {
  // Set in this process for the test's scope; the child sees it only if spawn passes the parent's
  // environment on with the extras added.
  test::ScopedEnv inherited("ORRERY_INHERITED", "yes");
  auto spawned = spawn_child("/bin/sh", {"-c", "echo $ORRERY_INHERITED $ORRERY_EXTRA"},
                             {{"ORRERY_EXTRA", "added"}}, tasks().executor());
  ASSERT_TRUE(spawned);
  EXPECT_EQ(lines_of(collect(*spawned->events), ChildEvent::Kind::Stdout),
            (std::vector<std::string>{"yes added"}));
}

TEST(ChildProcess, SignalsAreResetInTheChild) {
  // A blocked or ignored SIGTERM in this thread must not reach the child.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked only around spawn_child, so the child is forked from a thread that blocks SIGTERM; the
  // kill below ends it only if the child's mask was reset.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto spawned = spawn_child("/bin/sleep", {"30"}, {}, tasks().executor());
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ASSERT_TRUE(spawned);
  ::kill(static_cast<pid_t>(spawned->child->pid()), SIGTERM);
  const auto events = collect(*spawned->events);
  EXPECT_EQ(events.back().signal, SIGTERM);
}

// A child that starts a process in its own group, and one in a session of its own; their pids
// are written to `dir`.
struct FamilyScript {
  test::TempDir dir;
  std::filesystem::path in_group = dir.path() / "group";
  std::filesystem::path apart = dir.path() / "apart";

  // in_group receives the pid of a background sleep left in the child's group; apart receives the
  // pid of a shell that ran setsid. The loop waits until apart's file is non-empty, so `then` runs
  // only after both pids exist.
  std::string script(const std::string& then) const {
    // The one apart writes its own pid once it is in its new session; `then` runs after that.
    return "sleep 30 & echo $! > '" + in_group.string() + "'; setsid sh -c 'echo $$ > \"" +
           apart.string() + "\"; exec sleep 30' & while [ ! -s '" + apart.string() +
           "' ]; do sleep 0.05; done; " + then;
  }
  // Waits for the trailing newline written by echo before parsing, so a half-written pid is never
  // read.
  static std::uint32_t pid_in(const std::filesystem::path& file) {
    EXPECT_TRUE(
        test::wait_until([&] { return test::read_file(file).find('\n') != std::string::npos; }));
    return static_cast<std::uint32_t>(std::stoul(test::read_file(file)));
  }
};

TEST(ChildProcess, TheChildsGroupEndsWithItWhetherKilledOrEndingByItself) {
  struct Case {
    const char* name;
    std::string then;
    bool kill;
  };
  // In "killed", `wait` keeps the shell waiting on its background jobs, so only the kill ends it;
  // in the other case it exits with 3 while the background sleep still runs.
  for (const auto& c : {Case{"killed", "wait", true}, Case{"ends by itself", "exit 3", false}}) {
    SCOPED_TRACE(c.name);
    FamilyScript family;
    auto spawned = spawn_child("/bin/sh", {"-c", family.script(c.then)}, {}, tasks().executor());
    ASSERT_TRUE(spawned);
    const auto in_group = FamilyScript::pid_in(family.in_group);
    const auto apart = FamilyScript::pid_in(family.apart);
    // The child leads its own process group, whose id equals the child's pid.
    ASSERT_EQ(::getpgid(static_cast<pid_t>(in_group)), static_cast<pid_t>(spawned->child->pid()));
    ASSERT_EQ(::getsid(static_cast<pid_t>(apart)), static_cast<pid_t>(apart));
    if (c.kill) {
      ASSERT_TRUE(spawned->child->kill());
    }
    const auto events = collect(*spawned->events);
    if (c.kill) {
      EXPECT_EQ(events.back().signal, SIGKILL);
    } else {
      EXPECT_EQ(events.back().code, 3);
    }
    // Either way the member left in the group dies within 5 s of the child's end.
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(in_group); }, 5s));
    // A process that left the group is out of reach of a group kill.
    EXPECT_TRUE(platform::process_alive(apart));
    platform::kill_process(apart);
    // Reaped: a second kill does nothing.
    EXPECT_TRUE(spawned->child->kill());
  }
}

TEST(ChildProcess, NoOtherDescriptorReachesTheChild) {
  // A descriptor opened without close-on-exec, as some libraries do.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // `leaky` is still open here, so only spawn_child's own handling keeps it out of the child.
  auto spawned = spawn_child("/bin/sh", {"-c", "ls /proc/self/fd | wc -l"}, {}, tasks().executor());
  ::close(leaky);
  ASSERT_TRUE(spawned);
  const auto lines = lines_of(collect(*spawned->events), ChildEvent::Kind::Stdout);
  ASSERT_EQ(lines.size(), 1u);
  // 0, 1 and 2, plus the folder that ls itself has open.
  EXPECT_EQ(std::stoi(lines[0]), 4);
}

TEST(ChildProcess, AnOverlongLineIsCutAndLaterLinesArriveWhole) {
  // 3 MB without a line break, then a short line, on each stream.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo next; "
      "head -c 2000000 /dev/zero | tr '\\0' b >&2; echo >&2; echo after >&2";
  auto spawned = spawn_child("/bin/sh", {"-c", script}, {}, tasks().executor());
  ASSERT_TRUE(spawned) << spawned.error();
  const auto events = collect(*spawned->events);
  const auto out = lines_of(events, ChildEvent::Kind::Stdout);
  ASSERT_EQ(out.size(), 2u);
  // The 3,000,000 bytes give one line cut to exactly max_child_line_bytes; the rest up to the
  // break is dropped rather than sent as more lines, since only two lines arrive.
  EXPECT_EQ(out[0], std::string(max_child_line_bytes, 'a'));
  EXPECT_EQ(out[1], "next");
  const auto err = lines_of(events, ChildEvent::Kind::Stderr);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], std::string(max_child_line_bytes, 'b'));
  EXPECT_EQ(err[1], "after");
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
}

TEST(ChildProcess, RunsInASessionAndProcessGroupOfItsOwn) {
  auto spawned = spawn_child("/bin/sh", {"-c", "sleep 0.2"}, {}, tasks().executor());
  ASSERT_TRUE(spawned);
  const auto pid = static_cast<pid_t>(spawned->child->pid());
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  // getsid(0) is the test's own session, so the child left it.
  EXPECT_NE(::getsid(0), pid);
  collect(*spawned->events);
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  // The parent-death signal belongs to the thread that forks; a task thread that ends must not
  // take the child with it.
  std::optional<SpawnedChild> spawned;
  // The spawning thread has ended and been joined before the liveness check.
  std::thread([&] {
    auto started = spawn_child("/bin/sleep", {"30"}, {}, tasks().executor());
    if (started) {
      spawned = std::move(*started);
    }
  }).join();
  ASSERT_TRUE(spawned.has_value());
  // Gives a parent-death signal tied to the ended thread time to arrive before checking.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform::process_alive(spawned->child->pid()));
  (void)spawned->child->kill();
  EXPECT_EQ(collect(*spawned->events).back().signal, SIGKILL);
}

TEST(ChildProcess, AMissingProgramFailsToStart) {
  const auto spawned = spawn_child("/nonexistent/program", {}, {}, tasks().executor());
  ASSERT_FALSE(spawned);
  // The error carries the system's text for the failed exec.
  EXPECT_NE(spawned.error().find("No such file"), std::string::npos);
}

TEST(ChildProcess, SidecarLookup) {
  // resolve_sidecar looks names up under this directory; a miss names the sidecar in its error.
  set_sidecar_dir(test::binary_dir());
  EXPECT_TRUE(resolve_sidecar("orrery-server"));
  const auto missing = resolve_sidecar("no-such-sidecar");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-sidecar"), std::string::npos);
}

}  // namespace
}  // namespace orrery::framework
