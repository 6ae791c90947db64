// A lock file is only a claim: the boot must not take any process and any HTTP server for a
// running runtime.

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "framework/headless.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/standin.hpp"
#include "sidecar/stop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;

// An ordinary web server that answers every request with a page and records each.
class PlainServer {
 public:
  PlainServer() {
    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(req.method + " " + req.path);
      }
      res.set_content("<html><body>hello</body></html>", "text/html");
    };
    m_server.Get(".*", answer);
    m_server.Post(".*", answer);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~PlainServer() {
    m_server.stop();
    m_thread.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(m_port); }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

class Imposter : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_built_sidecar();
    lifecycle_detection().with([](auto& slot) { slot.reset(); });
    app.handle().manage(std::make_shared<LifecycleDefaultSource>(LifecycleDefaultSource{
        [choice = choice]() -> framework::Task<std::string> { co_return *choice; }}));
  }

  BootOutcome boot_with(std::string standing) {
    *choice = std::move(standing);
    auto outcome = framework::tasks().block_on(
        [](framework::AppHandle handle,
           SharedSidecarState shared) -> framework::Task<std::optional<BootOutcome>> {
          co_return co_await boot_sidecar(std::move(handle), std::move(shared));
        }(app.handle(), state));
    return std::move(*outcome);
  }

  std::filesystem::path write_lock(std::uint32_t pid, std::uint16_t port) const {
    const auto dir = home.path() / ".orrery" / "runtime";
    std::filesystem::create_directories(dir);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto path = dir / fmt::format("loom-{}.lock", pid);
    test::write_file(path,
                     fmt::format(R"({{"pid":{},"port":{},"startedAt":"{:%Y-%m-%dT%H:%M:%S}Z",)"
                                 R"("source":"npx-cli","cmdline":"npx orrery"}})",
                                 pid, port, now));
    return path;
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::TempDir elsewhere;
  test::LogCapture log;
  framework::HeadlessApp app;
  SharedSidecarState state = std::make_shared<Guarded<SidecarState>>();
  // Read by the boot only while a boot runs, written only between boots.
  std::shared_ptr<std::string> choice = std::make_shared<std::string>("ask");
};

TEST_F(Imposter, ALockNamingAnotherProcessOrAnotherServerIsNeitherOfferedNorAdopted) {
  PlainServer server;
  test::Process sleeper("/bin/sleep", {"60"}, {});
  // A real runtime whose lock file lives elsewhere; the lock written here names its pid but the
  // plain server's port.
  auto runtime = test::StandIn::start({{"HOME", elsewhere.path().string()}});
  ASSERT_NE(runtime.port, 0);
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  // None gets as far as the health check: the server's port is not that process's own.
  const std::vector<Case> cases{
      {"pid 1", 1},
      {"a process that is no runtime", static_cast<std::uint32_t>(sleeper.pid())},
      {"a runtime's pid with another server's port",
       static_cast<std::uint32_t>(runtime.process->pid())},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    for (const auto* standing : {"use-existing", "ask"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, standing));
      const auto lock = write_lock(c.pid, server.port());
      const auto outcome = boot_with(standing);
      ASSERT_TRUE(outcome) << outcome.error();
      // A runtime of its own, not the server.
      EXPECT_NE(*outcome, server.port());
      EXPECT_TRUE(state->copy().child_pid.has_value());
      EXPECT_FALSE(lifecycle_detection().copy().has_value());
      EXPECT_FALSE(
          log.contains(fmt::format("external instance detected at port {}", server.port())));
      // The exit stop goes to the shell's own runtime only.
      framework::tasks().block_on(stop_sidecar(state));
      const auto requests = server.requests();
      const std::vector<std::string> since(requests.begin() + static_cast<long>(seen),
                                           requests.end());
      seen = requests.size();
      EXPECT_EQ(since, std::vector<std::string>{});
      // A lock whose live pid names no runtime serving its port is not believed, and kept: it
      // was written after that process started.
      EXPECT_TRUE(std::filesystem::exists(lock));
      std::filesystem::remove(lock);
    }
  }
  EXPECT_TRUE(sleeper.running());
  EXPECT_TRUE(runtime.process->running());
}

}  // namespace
}  // namespace orrery::sidecar
