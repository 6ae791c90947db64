// The stand-in runtime speaks what the shell relies on.

#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "process_discovery/lock_files.hpp"
#include "sidecar/standin.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(StandIn, KeepsALockFileTheShellCanReadAndRemovesItOnSigterm) {
  test::TempDir home;
  auto standin =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_LOOM_SOURCE", "app-shell"}});
  ASSERT_NE(standin.port, 0);
  // The token carries exactly 32 characters.
  EXPECT_EQ(standin.token.size(), 32u);
  // The lock is named after the child's own pid under HOME/.orrery/runtime, so a lock written by
  // another process would not be found here.
  const auto path =
      home.path() / ".orrery" / "runtime" / fmt::format("loom-{}.lock", standin.process->pid());
  // Parsing goes through process_discovery, which is the parser the shell uses, not a test-local
  // one.
  const auto lock = process_discovery::parse_lock_file(test::read_file(path));
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(standin.process->pid()));
  EXPECT_EQ(lock->port, standin.port);
  EXPECT_EQ(lock->source, "app-shell");
  // The lock records the command line the process was started with.
  EXPECT_NE(lock->cmdline.find("orrery-server --port 0"), std::string::npos);
  const auto started = process_discovery::parse_started_at(lock->started_at);
  ASSERT_TRUE(started.has_value());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // startedAt is compared with the current time in epoch seconds, allowing 5 s of slack for a slow
  // start.
  EXPECT_LE(std::abs(now - *started), 5);

  standin.process->signal(SIGTERM);
  // SIGTERM must end the process with exit code 0, not by the signal's default action, and the
  // lock must be gone afterwards.
  EXPECT_EQ(standin.process->wait(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StandIn, ShutdownNeedsTheToken) {
  test::TempDir home;
  auto standin = test::StandIn::start({{"HOME", home.path().string()}});
  httplib::Client client("127.0.0.1", standin.port);
  const auto refused =
      client.Post("/api/shutdown", httplib::Headers{{"X-Loom-Token", "wrong"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  // A wrong token is refused with 401 and the process keeps running. Only the real token gets 200
  // and a clean exit.
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(standin.process->running());
  const auto accepted = client.Post(
      "/api/shutdown", httplib::Headers{{"X-Loom-Token", standin.token}}, "", "text/plain");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(standin.process->wait(3s), 0);
}

TEST(StandIn, ServesTheBuiltPageWithTheTokenElement) {
  test::TempDir home;
  test::TempDir dist;
  test::write_file(dist.path() / "index.html",
                   "<html><head><title>Main</title></head><body>built</body></html>");
  std::filesystem::create_directories(dist.path() / "assets");
  test::write_file(dist.path() / "assets" / "main.js", "console.log(1)");
  auto standin = test::StandIn::start(
      {{"HOME", home.path().string()}, {"ORRERY_UI_DIST", dist.path().string()}});
  httplib::Client client("127.0.0.1", standin.port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  // The token element is inserted just before </head>, and the rest of index.html is kept byte for
  // byte.
  EXPECT_EQ(page->body,
            "<html><head><title>Main</title><script type=\"application/json\" "
            "id=\"__orrery_loom_token__\">{\"token\":\"" +
                standin.token + "\"}</script></head><body>built</body></html>");
  const auto script = client.Get("/assets/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  // A path that climbs with ".." is refused with 404 rather than resolved to index.html.
  EXPECT_EQ(client.Get("/assets/../index.html")->status, 404);
}

TEST(StandIn, KnobsForMisbehaviour) {
  test::TempDir home;
  {
    // The process is started directly with test::Process because, with this knob, it exits with
    // code 3 before ever announcing a port.
    test::Process early(test::binary_dir() / "orrery-server", {"--port", "0"},
                        {{"HOME", home.path().string()},
                         {"ORRERY_STANDIN_EXIT_BEFORE_PORT", "3"},
                         {"ORRERY_STANDIN_STDERR_LINES", "2"}});
    EXPECT_EQ(early.wait(5s), 3);
    // Nothing reaches stdout, where the port would be announced. Stderr holds exactly the
    // requested two numbered lines.
    EXPECT_EQ(early.stdout_text(), "");
    EXPECT_EQ(early.stderr_text(), "stand-in error line 1\nstand-in error line 2\n");
  }
  auto sick =
      test::StandIn::start({{"HOME", home.path().string()}, {"ORRERY_STANDIN_FAIL_HEALTH", "1"}});
  EXPECT_EQ(test::health_status(sick.port), 503);
  auto crashing = test::StandIn::start(
      {{"HOME", home.path().string()}, {"ORRERY_STANDIN_CRASH_AFTER_MS", "200"}});
  // The crashing runtime answers health at first, then exits on its own after 200 ms with code 70.
  EXPECT_EQ(test::health_status(crashing.port), 200);
  EXPECT_EQ(crashing.process->wait(5s), 70);
}

TEST(StandIn, ARuntimeThatNeverAnnouncesItsPortStillEndsOnSigterm) {
  // What a shell's death signal delivers must end it even before it listens.
  test::TempDir home;
  const auto record = home.path() / "record";
  test::Process hanging(test::binary_dir() / "orrery-server", {"--port", "0"},
                        {{"HOME", home.path().string()},
                         {"ORRERY_STANDIN_HANG_BEFORE_PORT", "1"},
                         {"ORRERY_STANDIN_RECORD", record.string()}});
  // Only once it waits for the signal: before that the signal's default ends it, which says
  // nothing of the runtime.
  const auto syscall_file =
      std::filesystem::path("/proc") / std::to_string(hanging.pid()) / "syscall";
  // The first field of /proc/<pid>/syscall is the number of the system call the process is blocked
  // in. A match with rt_sigtimedwait means it is waiting for signals synchronously.
  const auto waits_for_signal = [&] {
    const auto text = test::read_file(syscall_file);
    return text.substr(0, text.find(' ')) == std::to_string(SYS_rt_sigtimedwait);
  };
  // Polls until the process is blocked in that call or until hang_bound runs out.
  ASSERT_TRUE(test::wait_until(waits_for_signal, test::hang_bound));
  ASSERT_TRUE(hanging.running());
  hanging.signal(SIGTERM);
  EXPECT_EQ(hanging.wait(test::hang_bound), 0);
  // The record holds one line only, naming SIGTERM, because the process never got as far as
  // listening.
  EXPECT_EQ(test::read_file(record), "signal 15\n");
}

TEST(StandIn, RecordsTheTerminationSignalItIsStoppedBy) {
  test::TempDir home;
  const auto record = home.path() / "record";
  auto standin = test::StandIn::start(
      {{"HOME", home.path().string()}, {"ORRERY_STANDIN_RECORD", record.string()}});
  ASSERT_NE(standin.port, 0);
  standin.process->signal(SIGINT);
  EXPECT_EQ(standin.process->wait(5s), 0);
  // Earlier lines precede the signal in the record, so the match includes the leading line feed.
  EXPECT_NE(test::read_file(record).find("\nsignal 2\n"), std::string::npos)
      << test::read_file(record);
}

}  // namespace
}  // namespace orrery
