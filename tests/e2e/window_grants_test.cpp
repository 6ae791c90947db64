// The lifecycle and instances windows of the whole application call through the real bridge:
// their own commands answer, every command outside their grant is refused with the refusal text
// and changes nothing.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sidecar/standin.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json answers_of(const test::AppHost& host, const std::string& label) {
  const auto report = host.report();
  const auto prefix = "answers " + label + " ";
  const auto at = report.find(prefix);
  if (at == std::string::npos) {
    return json();
  }
  const auto end = report.find('\n', at);
  return json::parse(report.substr(at + prefix.size(), end - at - prefix.size()), nullptr, false);
}

std::string refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

TEST(WindowGrants, TheLifecycleAndInstancesWindowsAreRefusedWhatIsNotTheirs) {
  test::AppHost host("");
  const std::string settings = R"({"version":1,"loom":{"lifecycleDefault":"ask"}})";
  std::filesystem::create_directories(host.home.path() / ".orrery");
  test::write_file(host.home.path() / ".orrery" / "settings.json", settings);
  // A runtime already running makes the boot ask, in the lifecycle window.
  auto foreign =
      test::StandIn::start({{"HOME", host.home.path().string()},
                            {"ORRERY_LOOM_SOURCE", "npx-cli"},
                            {"ORRERY_STANDIN_RECORD", (host.scratch.path() / "foreign").string()}});
  ASSERT_NE(foreign.port, 0);
  host.start({{test::host_mode_env, "refusals " + std::to_string(foreign.process->pid())}});

  ASSERT_TRUE(test::wait_until(
      [&] {
        return answers_of(host, "lifecycle").is_object() &&
               answers_of(host, "loom_instances").is_object();
      },
      120s))
      << host.report() << host.log();

  const auto lifecycle = answers_of(host, "lifecycle");
  EXPECT_EQ(lifecycle["get_detected_instance"], "ok") << lifecycle.dump();
  for (const char* command :
       {"get_settings", "reset_settings", "get_loom_token", "list_loom_instances",
        "stop_loom_instance", "open_external_url", "event.emit"}) {
    EXPECT_EQ(lifecycle[command], refusal(command)) << lifecycle.dump();
  }
  const auto instances = answers_of(host, "loom_instances");
  EXPECT_EQ(instances["list_loom_instances"], "ok") << instances.dump();
  for (const char* command : {"get_detected_instance", "set_setting", "lifecycle_use_existing",
                              "quit", "get_settings", "event.emit"}) {
    EXPECT_EQ(instances[command], refusal(command)) << instances.dump();
  }

  // Nothing refused took effect: the program runs, the other runtime too, the settings are as
  // they were, with no reset backup beside them.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(host.process->running()) << host.log();
  EXPECT_TRUE(foreign.process->running());
  EXPECT_EQ(host.settings(), settings);
  for (const auto& entry : std::filesystem::directory_iterator(host.home.path() / ".orrery")) {
    EXPECT_EQ(entry.path().filename().string().find("settings.json."), std::string::npos)
        << entry.path();
  }
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0);
}

}  // namespace
}  // namespace orrery
