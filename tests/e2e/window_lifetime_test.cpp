// Windows and the exit under load, in a real window system: the test binary starts itself again
// as a small host application built on the framework.

#include <signal.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/timer.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/app_scheme.hpp"
#include "framework/invoke.hpp"
#include "framework/tasks.hpp"
#include "framework/webview_frame.hpp"
#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* mode_env = "ORRERY_E2E_LIFETIME_MODE";
constexpr const char* result_env = "ORRERY_E2E_LIFETIME_RESULT";

framework::WindowConfig window_config(std::string label, std::string title) {
  framework::WindowConfig window;
  window.label = std::move(label);
  window.title = std::move(title);
  window.url = framework::app_url("lifecycle.html");
  window.width = 480;
  window.height = 320;
  return window;
}

void write_result(const std::string& text) {
  std::ofstream(std::getenv(result_env), std::ios::app) << text << "\n";
}

// Everything a window can be sent at once, then the window goes, sometimes in the same turn of
// the loop and sometimes a little later.
void flood_and_close(const framework::AppHandle& app, int round) {
  const auto label = "w" + std::to_string(round);
  if (!app.create_window(window_config(label, "lifetime " + label))) {
    write_result("could not create " + label);
    return;
  }
  auto& core = *app.core();
  const framework::AskingDocument shown{core.document_epochs[label], "loom://localhost"};
  core.page_listeners[label].events.emplace("probe", 1);
  core.page_listeners[label].document = shown;
  auto* frame = core.find_window(label);
  for (int i = 0; i < 20; ++i) {
    frame->evaluate("void " + std::to_string(i) + ";");
    app.emit_to(label, "probe", json{{"i", i}});
    framework::Responder(core.weak_from_this(), label, "page", static_cast<std::uint64_t>(i), shown)
        .resolve(json{{"i", i}});
  }
  const auto close = [app, label] {
    if (const auto window = app.get_window(label)) {
      (void)window->close();
    }
  };
  if (round % 3 == 0) {
    close();
  } else {
    auto* later = new wxTimer();  // Deletes itself once it fired.
    later->Bind(wxEVT_TIMER, [close, later](wxTimerEvent&) {
      close();
      later->Stop();
      wxTheApp->CallAfter([later] { delete later; });
    });
    later->StartOnce(round % 3 == 1 ? 1 : 40);
  }
}

// Emits to every window from the workers while windows come and go on the main thread.
framework::Task<void> emit_from_tasks(framework::AppHandle app,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!*stop) {
    app.emit("probe", json{{"from", "task"}});
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Calls the main thread over and over, as the boot, the window commands and the lifecycle
// window do; each call keeps the main thread a little busy.
framework::Task<void> call_main_forever(framework::AppHandle app,
                                        std::shared_ptr<std::atomic<int>> calls) {
  for (;;) {
    auto call = app.run_on_main([calls] {
      ++*calls;
      std::this_thread::sleep_for(2ms);
    });
    if (!co_await std::move(call)) {
      co_return;
    }
  }
}

// A stop that needs the task runtime: blocking work on the pool, then a timer.
framework::Task<void> slow_stop() {
  auto blocking = framework::tasks().spawn_blocking([] {
    std::this_thread::sleep_for(200ms);
    return 0;
  });
  co_await std::move(blocking);
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  co_await timer.async_wait(asio::use_awaitable);
}

[[noreturn]] void run_host(const std::string& mode) {
  framework::AppBuilder builder;
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.e2e-lifetime";
  config.windows = {window_config("main", "lifetime host")};
  builder.config(config);
  builder.permissions(context::command_allowed, context::granted_origins);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  builder.setup([=](const framework::AppHandle& app) -> Result<void> {
    if (mode == "close") {
      app.tasks().spawn(emit_from_tasks(app, stop), "emitter");
      auto round = std::make_shared<int>(0);
      auto* timer = new wxTimer();  // Lives until the process ends.
      timer->Bind(wxEVT_TIMER, [app, round, timer, stop](wxTimerEvent&) {
        if (*round == 15) {
          timer->Stop();
          *stop = true;
          write_result("rounds done");
          app.request_exit(0);
          return;
        }
        flood_and_close(app, (*round)++);
      });
      timer->Start(60);
    } else {
      for (int i = 0; i < 6; ++i) {
        app.tasks().spawn(call_main_forever(app, calls), "caller");
      }
    }
    return {};
  });
  auto app = builder.build({"lifetime-host"});
  if (!app) {
    framework::abort_startup(app.error());
  }
  // The shell's exit order: the first request is held while the main thread itself waits for
  // the stop; then the exit is asked for again.
  app->run([calls](const framework::AppHandle& handle, framework::RunEvent& event) {
    static std::atomic<bool> handled{false};
    auto* request = std::get_if<framework::run_event::ExitRequested>(&event);
    if (request == nullptr || handled.exchange(true)) {
      return;
    }
    request->prevent_exit();
    write_result("calls before the stop " + std::to_string(calls->load()));
    framework::tasks().run_here(slow_stop());
    write_result("stopped");
    handle.request_exit(0);
  });
}

TEST(LifetimeHost, Run) {
  const char* mode = std::getenv(mode_env);
  if (mode == nullptr) {
    GTEST_SKIP() << "runs only as the lifetime host";
  }
  run_host(mode);
}

struct Host {
  explicit Host(const std::string& mode)
      : process(std::filesystem::read_symlink("/proc/self/exe"),
                {"--gtest_filter=LifetimeHost.Run"},
                {{mode_env, mode},
                 {result_env, (dir.path() / "result").string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()}}) {}
  std::string result() const { return test::read_file(dir.path() / "result"); }
  test::TempDir dir;
  test::Process process;
};

TEST(WindowLifetime, WindowsClosedWithEvaluationsEventsAndRepliesInFlight) {
  Host host("close");
  ASSERT_EQ(host.process.wait(200s), 0) << host.result() << host.process.stderr_text();
  EXPECT_NE(host.result().find("rounds done"), std::string::npos) << host.result();
  EXPECT_EQ(host.result().find("could not create"), std::string::npos) << host.result();
  EXPECT_EQ(host.process.stderr_text().find("AddressSanitizer"), std::string::npos)
      << host.process.stderr_text();
}

TEST(WindowLifetime, AnExitRequestWithMainThreadCallsPendingEndsWithinFiveSeconds) {
  Host host("exit");
  ASSERT_TRUE(test::wait_until(
      [] {
        return !test::capture("xdotool search --onlyvisible --name '^lifetime host$' 2>/dev/null")
                    .empty();
      },
      60s))
      << host.process.stderr_text();
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  host.process.signal(SIGTERM);
  const auto status = host.process.wait(5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the exit request\n"
                                  << host.result() << host.process.stderr_text();
  EXPECT_EQ(*status, 0) << host.process.stderr_text();
  EXPECT_LT(took, 5s);
  // The stop ran to its end, after the main thread had been busy with the tasks' calls.
  const auto result = host.result();
  EXPECT_NE(result.find("stopped"), std::string::npos) << result;
  EXPECT_EQ(result.find("calls before the stop 0\n"), std::string::npos) << result;
}

}  // namespace
}  // namespace orrery
