// The start road in a real window system: what the user sees first is the finished window, and
// making a window never runs other queued work. The test binary starts itself again as a small
// host application built on the framework.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "framework/app.hpp"
#include "framework/app_scheme.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

constexpr const char* start_result_env = "ORRERY_E2E_START_RESULT";

void write_result(const std::string& text) {
  std::ofstream(std::getenv(start_result_env), std::ios::app) << text << "\n";
}

framework::WindowConfig window_config(std::string label) {
  framework::WindowConfig window;
  window.label = label;
  window.title = "start road " + label;
  window.url = framework::app_url("lifecycle.html");
  window.width = 480;
  window.height = 320;
  return window;
}

std::string visibility(const framework::AppHandle& app, const std::string& label) {
  const auto window = app.get_window(label);
  if (!window) {
    return "missing";
  }
  const auto visible = window->is_visible();
  return !visible ? "unknown" : *visible ? "visible" : "hidden";
}

// Once the loop runs, waits (on the loop) until the main window is shown, then exits.
void report_when_shown(const framework::AppHandle& app, int tries_left) {
  app.post_to_main([app, tries_left] {
    if (visibility(app, "main") == "visible" || tries_left == 0) {
      write_result("main after start: " + visibility(app, "main"));
      app.request_exit(0);
      return;
    }
    report_when_shown(app, tries_left - 1);
  });
}

[[noreturn]] void run_host() {
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-start";
  config.windows = {window_config("main")};
  builder.config(config);
  builder.setup([](const framework::AppHandle& app) -> Result<void> {
    write_result("main during setup: " + visibility(app, "main"));
    auto ran = std::make_shared<bool>(false);
    app.post_to_main([ran] { *ran = true; });
    const auto second = app.create_window(window_config("second"));
    write_result(std::string("queued call during window creation: ") + (*ran ? "ran" : "waited"));
    write_result("second after creation: " + (second ? visibility(app, "second") : "missing"));
    report_when_shown(app, 100000);
    return {};
  });
  auto app = builder.build({"start-road-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}

TEST(StartRoadHost, Run) {
  if (std::getenv(start_result_env) == nullptr) {
    GTEST_SKIP() << "runs only as the start-road host";
  }
  run_host();
}

TEST(StartRoad, ConfiguredWindowsAppearOnlyAfterSetupAndWindowCreationRunsNoQueuedWork) {
  test::TempDir dir;
  test::Process host(std::filesystem::read_symlink("/proc/self/exe"),
                     {"--gtest_filter=StartRoadHost.Run"},
                     {{start_result_env, (dir.path() / "result").string()},
                      {"XDG_RUNTIME_DIR", dir.path().string()}});
  ASSERT_EQ(host.wait(120s), 0) << host.stderr_text();
  const auto result = test::read_file(dir.path() / "result");
  // Shown before setup, the window would appear without its menu and remembered geometry and
  // then jump.
  EXPECT_NE(result.find("main during setup: hidden\n"), std::string::npos) << result;
  EXPECT_NE(result.find("main after start: visible\n"), std::string::npos) << result;
  // A window asked for later is shown as soon as it is made.
  EXPECT_NE(result.find("second after creation: visible\n"), std::string::npos) << result;
  // Waiting for the page engine inside window creation would run queued calls against a
  // half-made window, and hold the start for as long as the engine takes to come up.
  EXPECT_NE(result.find("queued call during window creation: waited\n"), std::string::npos)
      << result;
}

}  // namespace
}  // namespace orrery
