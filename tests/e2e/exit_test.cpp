// Exit always ends the process, with code 0 and within its bound, whatever is open and whenever
// it comes: the runtime gets its graceful stop, the settings reach the file, nothing is left.
// Repetitions run side by side, each program in folders of its own.

#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/core.h>

#include "platform/process.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The runtime's stop bound (8 s) and the watchdog's margin (5 s), and room for a loaded machine.
constexpr auto exit_bound = 20s;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::uint32_t> started_pids(const std::string& record) {
  std::vector<std::uint32_t> pids;
  for (auto at = record.find("started pid="); at != std::string::npos;
       at = record.find("started pid=", at + 1)) {
    pids.push_back(static_cast<std::uint32_t>(std::stoul(record.substr(at + 12))));
  }
  return pids;
}

// The real program in folders of its own, with the stand-in runtime recording what it gets.
struct Program {
  Program() {
    process = std::make_unique<test::Process>(
        test::binary_dir() / "orrery-desktop", std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
            {"LOCALAPPDATA", appdata.path().string()},
            {"NO_AT_BRIDGE", "1"},
            {"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
        });
  }
  std::string record() const { return test::read_file(scratch.path() / "record"); }
  std::string log() const {
    return test::read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log");
  }
  std::filesystem::path lock_of(std::uint32_t pid) const {
    return home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
  }

  test::TempDir home;
  test::TempDir runtime_dir;
  test::TempDir appdata;
  test::TempDir scratch;
  std::unique_ptr<test::Process> process;
};

// The exit ran its own course: the watchdog, which ends it with the same code, never had to.
void expect_no_watchdog(const std::string& log) {
  EXPECT_EQ(log.find("exit did not finish"), std::string::npos) << log;
}

// Every runtime the program started was asked to stop and is gone with its lock file, and
// nothing counted as a crash.
void expect_runtimes_stopped_in_order(
    const std::string& record, const std::string& log,
    const std::function<std::filesystem::path(std::uint32_t)>& lock_of) {
  const auto pids = started_pids(record);
  EXPECT_GE(count_of(record, "shutdown token=") + count_of(record, "signal 15"), pids.size())
      << record;
  for (const auto pid : pids) {
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, test::hang_bound))
        << pid;
    EXPECT_FALSE(std::filesystem::exists(lock_of(pid))) << pid << "\n" << log;
  }
  EXPECT_EQ(log.find("exited unexpectedly"), std::string::npos) << log;
  EXPECT_EQ(log.find("boot failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("catch-all"), std::string::npos) << log;
  expect_no_watchdog(log);
}

TEST(ExitWithADialogOpen, EndsTheDialogAsCancelledThenExitsInOrder) {
  struct Case {
    std::string dialog;
    std::string how;
    // What the code waiting for the dialog got.
    std::string answer;
  };
  const std::vector<Case> cases{
      {"alert", "SIGTERM", ""},
      {"alert", "SIGHUP", ""},
      {"alert", "quit", ""},
      {"folder", "SIGTERM", "folder cancelled"},
      {"folder", "SIGHUP", "folder cancelled"},
      {"folder", "quit", "folder cancelled"},
      {"message", "SIGTERM", "reply 7 true false"},
      {"message", "SIGHUP", "reply 7 true false"},
      {"message", "quit", "reply 7 true false"},
  };
  std::vector<std::unique_ptr<test::AppHost>> hosts;
  for (const auto& c : cases) {
    hosts.push_back(std::make_unique<test::AppHost>("exit " + c.dialog + " " + c.how));
    hosts.back()->start();
  }
  std::vector<Clock::time_point> asked(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dialog + " " + cases[i].how);
    auto& host = *hosts[i];
    ASSERT_TRUE(test::wait_until([&] { return host.reported("dialog open"); }, 120s))
        << host.report() << host.log() << host.process->stderr_text();
    asked[i] = Clock::now();
    if (cases[i].how == "SIGTERM") {
      host.process->signal(SIGTERM);
    } else if (cases[i].how == "SIGHUP") {
      host.process->signal(SIGHUP);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dialog + " " + cases[i].how);
    auto& host = *hosts[i];
    const auto code = host.process->wait(exit_bound);
    ASSERT_TRUE(code.has_value()) << host.report() << host.log();
    EXPECT_EQ(*code, 0) << host.log() << host.process->stderr_text();
    EXPECT_LT(Clock::now() - asked[i], exit_bound);
    // The runtime had its shutdown request; the change made just before is in the file.
    EXPECT_NE(host.record().find("shutdown token="), std::string::npos) << host.record();
    EXPECT_NE(host.settings().find("9.9.9-exit"), std::string::npos) << host.settings();
    if (!cases[i].answer.empty()) {
      EXPECT_TRUE(host.reported(cases[i].answer)) << host.report();
    }
    expect_runtimes_stopped_in_order(host.record(), host.log(), [&](std::uint32_t pid) {
      return host.home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid);
    });
  }
}

TEST(ExitEarly, SigtermAtRandomMomentsInTheFirstSecondNeverLeavesARuntime) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(0, 1000);
  constexpr int rounds = 3;
  constexpr int side_by_side = 10;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<Program>> programs;
    std::vector<Clock::duration> moments;
    for (int i = 0; i < side_by_side; ++i) {
      programs.push_back(std::make_unique<Program>());
      moments.emplace_back(std::chrono::milliseconds(moment_ms(random)));
    }
    // Each gets its SIGTERM at its own moment of the first second after its start-up reached
    // the setup routine; the runtime's boot starts on the loop's first turn, right after.
    std::vector<std::optional<Clock::time_point>> set_up(programs.size());
    std::vector<bool> sent(programs.size(), false);
    ASSERT_TRUE(test::wait_until(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < programs.size(); ++i) {
            if (!set_up[i] && programs[i]->log().find("starting") != std::string::npos) {
              set_up[i] = Clock::now();
            }
            if (!sent[i] && set_up[i] && Clock::now() - *set_up[i] >= moments[i]) {
              programs[i]->process->signal(SIGTERM);
              sent[i] = true;
            }
            all = all && sent[i];
          }
          return all;
        },
        120s));
    for (std::size_t i = 0; i < programs.size(); ++i) {
      auto& program = *programs[i];
      SCOPED_TRACE(
          fmt::format("round {} program {} at {} ms", round, i,
                      std::chrono::duration_cast<std::chrono::milliseconds>(moments[i]).count()));
      const auto code = program.process->wait(exit_bound);
      ASSERT_TRUE(code.has_value()) << program.log();
      EXPECT_EQ(*code, 0) << program.log() << program.process->stderr_text();
      expect_runtimes_stopped_in_order(program.record(), program.log(),
                                       [&](std::uint32_t pid) { return program.lock_of(pid); });
    }
  }
}

// Keeps every core it may use busy until it goes.
class CpuLoad {
 public:
  CpuLoad() {
    // One busy thread for each core this process may use (a CI held to two cores gets two, not
    // one for every core of the machine).
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
    for (int i = 0; i < std::max(2, cores); ++i) {
      m_threads.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!m_stop.load(std::memory_order_relaxed)) {
          spin = spin + 1;
        }
      });
    }
  }
  ~CpuLoad() {
    m_stop = true;
    for (auto& thread : m_threads) {
      thread.join();
    }
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

TEST(ExitAfterStop, SigtermAfterAStopAndContinueUnderLoadEndsWithinTheBound) {
  constexpr int rounds = 2;
  constexpr int side_by_side = 10;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < side_by_side; ++i) {
      programs.push_back(std::make_unique<Program>());
    }
    for (auto& program : programs) {
      ASSERT_TRUE(test::wait_until(
          [&] { return program->record().find("page /") != std::string::npos; }, 120s))
          << program->log();
    }
    // The load from here on: the stop, the continue and the exit all run under it.
    const CpuLoad load;
    for (auto& program : programs) {
      program->process->signal(SIGSTOP);
    }
    // The scenario itself: the shell stays stopped this long, as under a debugger or a
    // suspended terminal job.
    std::this_thread::sleep_for(20s);
    for (auto& program : programs) {
      program->process->signal(SIGCONT);
      program->process->signal(SIGTERM);
    }
    const auto asked = Clock::now();
    for (std::size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(fmt::format("round {} program {}", round, i));
      auto& program = *programs[i];
      const auto code = program.process->wait(exit_bound);
      ASSERT_TRUE(code.has_value()) << program.log();
      EXPECT_EQ(*code, 0) << program.log();
      EXPECT_LT(Clock::now() - asked, exit_bound);
      expect_no_watchdog(program.log());
    }
  }
}

}  // namespace
}  // namespace orrery
