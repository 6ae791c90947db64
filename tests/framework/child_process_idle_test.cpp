#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/child_process.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

// Voluntary context switches of this process's threads named "child-io": each one is a wake-up.
std::uint64_t child_io_wakeups() {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "child-io") {
      continue;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

bool ends_within(ChildEvents& events, std::chrono::milliseconds bound) {
  return tasks().block_on([&]() -> Task<bool> {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (auto event = co_await events.next()) {
      if (event->kind == ChildEvent::Kind::Terminated) {
        co_return std::chrono::steady_clock::now() < until;
      }
    }
    co_return false;
  }());
}

// A child that prints nothing must not wake its reader: the reader sleeps until output or the
// child's end, both for a child that keeps its pipes and one that closed them.
TEST(ChildProcessIdle, AQuietChildLeavesItsReaderAsleepAndItsEndIsSeenAtOnce) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"keeps its pipes", "echo ready; exec sleep 30"},
      {"closed its pipes", "echo ready; exec sleep 30 >&- 2>&-"},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    auto spawned = spawn_child("/bin/sh", {"-c", script}, {}, tasks().executor());
    ASSERT_TRUE(spawned) << spawned.error();
    const auto first = tasks().block_on(spawned->events->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "ready");
    // Let the reader settle into its wait, then count its wake-ups over a quiet second.
    std::this_thread::sleep_for(200ms);
    const auto before = child_io_wakeups();
    std::this_thread::sleep_for(1s);
    const auto woken = child_io_wakeups() - before;
    EXPECT_LE(woken, 2u);
    ASSERT_TRUE(spawned->child->kill());
    EXPECT_TRUE(ends_within(*spawned->events, 2s));
  }
}

}  // namespace
}  // namespace orrery::framework
