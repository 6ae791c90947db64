#include "process_discovery/verify.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "process_discovery/lock_files.hpp"
#include "sidecar/standin.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::process_discovery {
namespace {

using namespace std::chrono_literals;

// A lock is listed only while its pid is a runtime of this user that itself listens on the lock's
// port and did not start after the lock says; it is deleted only when its pid is gone or was
// given to a process that started after the lock was written. Every other lock stays on disk:
// its runtime may be slow to write it, another user's, or in another PID namespace.
TEST(Scan, ALockIsListedWhileItsRuntimeServesItsPortAndDeletedOnlyOnceItsPidIsGoneOrReused) {
  test::TempDir scratch;
  const auto runtime_home = scratch.path() / "runtime";
  std::filesystem::create_directories(runtime_home);
  auto runtime = test::StandIn::start({{"HOME", runtime_home.string()}});
  ASSERT_NE(runtime.port, 0);
  const auto pid = static_cast<std::uint32_t>(runtime.process->pid());
  const auto own_lock =
      test::read_file(runtime_home / ".orrery" / "runtime" / fmt::format("loom-{}.lock", pid));
  ASSERT_FALSE(own_lock.empty());

  // Unrelated programs of this user that look like runtimes: one serving a port of its own,
  // one listening nowhere.
  const auto lookalike = test::node_lookalike(scratch.path());
  auto elsewhere =
      test::StandIn::start_with(lookalike, {"--port", "0"}, {{"HOME", scratch.path().string()}});
  ASSERT_NE(elsewhere.port, 0) << elsewhere.process->stderr_text();
  const auto nowhere = test::start_idle_lookalike(scratch.path() / "idle");
  const auto nowhere_pid = static_cast<std::uint32_t>(nowhere->pid());
  ASSERT_TRUE(runtime_identity(nowhere_pid).has_value());
  const auto elsewhere_pid = static_cast<std::uint32_t>(elsewhere.process->pid());
  ASSERT_TRUE(runtime_identity(elsewhere_pid).has_value());

  std::optional<test::OtherUsersRuntime> theirs;
  if (test::OtherUsersRuntime::possible()) {
    theirs.emplace();
    ASSERT_NE(theirs->runtime.port, 0) << theirs->runtime.process->stderr_text();
  }
  // A runtime in a PID namespace of its own sharing this home: its lock names its pid there (1),
  // which here is some older process.
  std::optional<test::Process> namespaced;
  const auto shared_home = scratch.path() / "shared";
  if (test::OtherUsersRuntime::possible()) {
    std::filesystem::create_directories(shared_home);
    namespaced.emplace(
        "/usr/bin/unshare",
        std::vector<std::string>{"--pid", "--fork", "--kill-child",
                                 (test::binary_dir() / "orrery-server").string(), "--port", "0"},
        std::map<std::string, std::string>{{"HOME", shared_home.string()}});
    ASSERT_TRUE(test::wait_until([&] {
      return std::filesystem::exists(shared_home / ".orrery" / "runtime" / "loom-1.lock");
    })) << namespaced->stderr_text();
  }

  const auto lock = [](std::uint32_t lock_pid, std::uint16_t port, std::int64_t started) {
    return fmt::format(R"({{"pid":{},"port":{},"startedAt":"{}"}})", lock_pid, port,
                       test::started_at_text(started));
  };
  const auto start = test::start_seconds(pid);
  test::Process gone("/bin/true", {}, {});
  ASSERT_TRUE(gone.wait(5s).has_value());
  const auto gone_pid = static_cast<std::uint32_t>(gone.pid());
  struct Case {
    std::string name;
    std::string text;
    bool listed;
    bool kept;
  };
  std::vector<Case> cases{
      {"the runtime's own lock", own_lock, true, true},
      {"pid of a process of ours serving another port",
       lock(elsewhere_pid, runtime.port, test::start_seconds(elsewhere_pid)), false, true},
      {"pid of a process of ours listening nowhere",
       lock(nowhere_pid, runtime.port, test::start_seconds(nowhere_pid)), false, true},
      {"pid reused by a process of ours listening nowhere",
       lock(nowhere_pid, runtime.port, test::start_seconds(nowhere_pid) - 60), false, false},
      {"pid reused by a process of ours serving another port",
       lock(elsewhere_pid, runtime.port, test::start_seconds(elsewhere_pid) - 3600), false, false},
      {"the lookalike on its own port",
       lock(elsewhere_pid, elsewhere.port, test::start_seconds(elsewhere_pid)), true, true},
      {"port free", lock(pid, test::dead_port(), start), false, true},
      {"port 0", lock(pid, 0, start), false, true},
      {"started a second after the lock", lock(pid, runtime.port, start - 1), true, true},
      // Serving the lock's port, it is the lock's runtime under a clock stepped since: not
      // believed, not deleted.
      {"started three seconds after the lock", lock(pid, runtime.port, start - 3), false, true},
      {"started an hour after the lock", lock(pid, runtime.port, start - 3600), false, true},
      // A slow start: the lock written long after the process started.
      {"lock ten seconds after the start", lock(pid, runtime.port, start + 10), true, true},
      {"lock thirteen seconds after the start", lock(pid, runtime.port, start + 13), true, true},
      {"lock an hour after the start", lock(pid, runtime.port, start + 3600), true, true},
      {"pid gone", lock(gone_pid, runtime.port, start), false, false},
  };
  if (theirs) {
    cases.push_back({"port held by another user",
                     lock(elsewhere_pid, theirs->runtime.port, test::start_seconds(elsewhere_pid)),
                     false, true});
    cases.push_back({"their runtime's lock", test::read_file(theirs->lock_file()), false, true});
    cases.push_back(
        {"their process, started after the lock",
         lock(theirs->pid(), theirs->runtime.port, test::start_seconds(theirs->pid()) - 60), false,
         false});
  }
  if (namespaced) {
    cases.push_back({"a runtime in another PID namespace",
                     test::read_file(shared_home / ".orrery" / "runtime" / "loom-1.lock"), false,
                     true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "loom-case.lock";
    test::write_file(path, c.text);
    const auto found = read_lock_instances(dir.path(), std::chrono::system_clock::now());
    EXPECT_EQ(found.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(path), c.kept);
  }
  EXPECT_TRUE(runtime.process->running());
  EXPECT_TRUE(elsewhere.process->running());
  EXPECT_TRUE(nowhere->running());
}

// What the shell acts on later is the process proven then: a later one on the same port, or the
// same one no longer serving it, is not.
TEST(Scan, AProvenInstanceStaysProvenOnlyWhileTheSameProcessServesItsPort) {
  test::TempDir home;
  auto first = test::StandIn::start({{"HOME", home.path().string()}});
  ASSERT_NE(first.port, 0);
  const auto proven = first.proven();
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(still_proven(*proven));
  EXPECT_EQ(proven->identity.exe_name, "orrery-server");
  first.process->signal(SIGKILL);
  ASSERT_TRUE(first.process->wait(5s).has_value());
  EXPECT_FALSE(still_proven(*proven));
  auto successor = test::StandIn::start_with(test::binary_dir() / "orrery-server",
                                             {"--port", std::to_string(first.port)},
                                             {{"HOME", home.path().string()}});
  ASSERT_EQ(successor.port, first.port) << successor.process->stderr_text();
  EXPECT_FALSE(still_proven(*proven));
  EXPECT_TRUE(successor.proven().has_value());
}

}  // namespace
}  // namespace orrery::process_discovery
