/*
 * Tests cover turning process-query output into instances, trimming command lines to 120 bytes,
 * merging lock-file and query instances, the time budget around a scan, and full scans against
 * real runtime processes. The query format is `pid|port|cmdline` lines. Lock instances take
 * precedence over query ones with the same pid. The final tests start real servers and vary HOME
 * and USERPROFILE, so that the scan sees the lock files in one case and only the process query in
 * the other.
 */
#include "process_discovery/process_query.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include <fmt/core.h>

#include "platform/process.hpp"
#include "process_discovery/lock_files.hpp"
#include "process_discovery/scan.hpp"
#include "sidecar/standin.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery::process_discovery {
namespace {

using namespace std::chrono_literals;

// Fields are trimmed and a leading "+" is accepted; the cmdline keeps any later '|' and drops a
// trailing CR. Lines are dropped for an empty or non-numeric pid or port, a port above 65535,
// fewer than three fields, or a command line that does not look like a runtime. The expectations
// show the source following the command: plain node is `NodeDirect`, the server binary is
// `AppShell`, and npx or npm exec is `NpxCli`.
TEST(QueryLines, ParsedAndFiltered) {
  const auto found = parse_query_output(
      "4242|0|node /opt/orrery/cli.js\n"
      "  +17 | 3000 | /usr/bin/orrery-server --port 0 | extra\r\n"
      "18|3001|node /home/u/.npm/_npx/orrery serve\n"
      "19|3002|npm exec orrery\n"
      "20|3003|node /opt/other/cli.js\n"
      "|3004|node orrery\n"
      "21||node orrery\n"
      "x22|3005|node orrery\n"
      "23|70000|node orrery\n"
      "24|3006\n"
      "25\n"
      "\n");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], (DetectedInstance{.started_at = "",
                                        .cmdline = "node /opt/orrery/cli.js",
                                        .pid = 4242,
                                        .port = 0,
                                        .source = InstanceSource::NodeDirect}));
  EXPECT_EQ(found[1].pid, 17u);
  EXPECT_EQ(found[1].port, 3000);
  EXPECT_EQ(found[1].cmdline, "/usr/bin/orrery-server --port 0 | extra");
  EXPECT_EQ(found[1].source, InstanceSource::AppShell);
  EXPECT_EQ(found[2].source, InstanceSource::NpxCli);
  EXPECT_EQ(found[3].source, InstanceSource::NpxCli);
}

TEST(QueryLines, InvalidUtf8IsReplaced) {
  // 0xFF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
  const auto found = parse_query_output("5|6|node orrery \xFF\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].cmdline, "node orrery \xEF\xBF\xBD");
}

// Anything longer than 120 bytes keeps 117 bytes plus "...", so the result is 120 bytes again.
TEST(CutCmdline, AtMost120Bytes) {
  const std::string exact(120, 'a');
  EXPECT_EQ(cut_cmdline(exact), exact);
  const std::string longer(121, 'b');
  EXPECT_EQ(cut_cmdline(longer), std::string(117, 'b') + "...");
  // A two-byte character across byte 117 is dropped whole.
  const std::string accented = std::string(116, 'c') + "\xC3\xA9" + std::string(10, 'd');
  const auto cut = cut_cmdline(accented);
  EXPECT_EQ(cut, std::string(116, 'c') + "...");
  EXPECT_LE(cut.size(), 120u);
}

// The query copy of pid 4242 is dropped even though its source and start time differ, and the
// repeated pid 7 collapses to one entry.
TEST(Merge, LockInstancesFirstQueryDuplicatesDropped) {
  const DetectedInstance lock{.started_at = "2024-01-01T00:00:00Z",
                              .cmdline = "a",
                              .pid = 4242,
                              .port = 1,
                              .source = InstanceSource::NpxCli};
  DetectedInstance same = lock;
  same.started_at.clear();
  same.source = InstanceSource::NodeDirect;
  DetectedInstance other = same;
  other.pid = 7;
  const auto merged = merge_instances({lock}, {same, other, other});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], lock);
  EXPECT_EQ(merged[1].pid, 7u);
}

// The scan would sleep 10 s. It is abandoned at 500 ms, giving an empty list and a warning rather
// than its result.
TEST(Scan, BudgetGivesEmptyListAndWarning) {
  test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  const auto found = framework::tasks().block_on(scan_with_budget(
      [] {
        std::this_thread::sleep_for(10s);
        return std::vector<DetectedInstance>{DetectedInstance{}};
      },
      500ms));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(found.empty());
  // Well before the abandoned scan would have ended.
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(
      log.contains("[WARN] process_discovery::scan() exceeded 500ms budget — returning empty"));
}

// A scan that finishes within budget returns its list unchanged.
TEST(Scan, QuickScanPassesThrough) {
  DetectedInstance one;
  one.pid = 9;
  const auto found = framework::tasks().block_on(
      scan_with_budget([one] { return std::vector<DetectedInstance>{one}; }, 20s));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 9u);
}

TEST(Scan, ProcessQueryFindsARealRuntimeWithItsPort) {
  test::TempDir home;
  test::Process runtime(test::binary_dir() / "orrery-server", {"--port", "0"},
                        {{"HOME", home.path().string()}});
  ASSERT_TRUE(test::wait_until(
      [&] { return runtime.stdout_text().find("LISTEN_PORT=") != std::string::npos; }));
  const auto out = runtime.stdout_text();
  // 12 is the length of "LISTEN_PORT=", so the number right after it is parsed.
  const auto port = std::stoi(out.substr(out.find("LISTEN_PORT=") + 12));
  test::ScopedEnv env("HOME", home.path().string());
  // With HOME set, the scan reads the runtime's lock folder as well as the process query.
  const auto found = scan_blocking();
  const auto it = std::find_if(found.begin(), found.end(), [&](const DetectedInstance& i) {
    return i.pid == static_cast<std::uint32_t>(runtime.pid());
  });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->port, port);
  // The lock file is read first: it carries the start time.
  EXPECT_FALSE(it->started_at.empty());
  EXPECT_EQ(it->source, InstanceSource::NpxCli);
  EXPECT_NE(it->cmdline.find("orrery-server --port 0"), std::string::npos);

  // Seen by the process query alone (no lock files), it counts as started by a shell.
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  const auto queried = scan_blocking();
  const auto q = std::find_if(queried.begin(), queried.end(), [&](const DetectedInstance& i) {
    return i.pid == static_cast<std::uint32_t>(runtime.pid());
  });
  ASSERT_NE(q, queried.end());
  EXPECT_EQ(q->port, port);
  EXPECT_TRUE(q->started_at.empty());
  EXPECT_EQ(q->source, InstanceSource::AppShell);
}

// Another user's runtime is not this user's: neither its lock nor the process list offers it,
// although its name and command line can be read.
TEST(Scan, AnotherUsersRuntimeIsNeverListed) {
  if (!test::OtherUsersRuntime::possible()) {
    GTEST_SKIP() << "starting a process as another user needs root";
  }
  // Another user's runtime, whose lock and process are both visible to this user.
  test::OtherUsersRuntime theirs;
  ASSERT_NE(theirs.runtime.port, 0) << theirs.runtime.process->stderr_text();
  test::TempDir home;
  auto ours = test::StandIn::start({{"HOME", home.path().string()}});
  ASSERT_NE(ours.port, 0);
  const auto their_pid = theirs.pid();
  const auto our_pid = static_cast<std::uint32_t>(ours.process->pid());
  // Their lock, as if it had been left where this user's scan looks.
  std::filesystem::copy_file(theirs.lock_file(),
                             home.path() / ".orrery" / "runtime" / theirs.lock_file().filename());
  const auto pids = [](const std::vector<DetectedInstance>& found) {
    std::set<std::uint32_t> out;
    for (const auto& instance : found) {
      out.insert(instance.pid);
    }
    return out;
  };

  test::ScopedEnv env("HOME", home.path().string());
  const auto with_locks = pids(scan_blocking());
  EXPECT_TRUE(with_locks.contains(our_pid));
  EXPECT_FALSE(with_locks.contains(their_pid));

  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  const auto queried = pids(scan_blocking());
  EXPECT_TRUE(queried.contains(our_pid));
  EXPECT_FALSE(queried.contains(their_pid));
  // The leading newline lets the first output line match "\n<pid>|" too, so no line may start with
  // their pid.
  EXPECT_EQ(("\n" + platform::runtime_process_lines()).find(fmt::format("\n{}|", their_pid)),
            std::string::npos);
  // Their runtime is still running, so its absence from both scans is not because it exited.
  EXPECT_TRUE(theirs.runtime.process->running());
}

}  // namespace
}  // namespace orrery::process_discovery
