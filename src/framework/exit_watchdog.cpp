#include "framework/exit_watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/last_guard.hpp"
#include "framework/page_boundary/top_navigation_filter.hpp"
#include "logging.hpp"
#include "platform/thread.hpp"

namespace orrery::framework {
namespace {

struct Watchdog {
  std::mutex mutex;
  std::chrono::milliseconds bound{0};
  std::function<void()> last_resort;
  bool armed = false;
};

// Never destroyed: detached threads use them while the process ends.
Watchdog& watchdog() {
  static auto* const instance = std::make_unique<Watchdog>().release();
  return *instance;
}

struct ExitStop {
  std::mutex mutex;
  std::condition_variable finished;
  std::function<void()> stop;
  bool begun = false;
  bool done = false;
  std::chrono::steady_clock::time_point deadline;
};

ExitStop& exit_stop() {
  static auto* const instance = std::make_unique<ExitStop>().release();
  return *instance;
}

// How long a wait for the exit stop lasts when no watchdog bound is set.
constexpr std::chrono::seconds unbounded_stop_wait{30};

void mark_exit_stop_done() {
  auto& stop = exit_stop();
  {
    const std::lock_guard lock(stop.mutex);
    stop.done = true;
  }
  stop.finished.notify_all();
}

std::atomic<const char*> g_step{"the exit request"};

}  // namespace

void configure_exit_watchdog(std::chrono::milliseconds bound, std::function<void()> last_resort) {
  auto& dog = watchdog();
  const std::lock_guard lock(dog.mutex);
  dog.bound = bound;
  dog.last_resort = std::move(last_resort);
}

void configure_exit_stop(std::function<void()> stop) {
  auto& shared = exit_stop();
  const std::lock_guard lock(shared.mutex);
  shared.stop = std::move(stop);
}

void begin_exit_stop() {
  std::chrono::milliseconds bound{0};
  {
    auto& dog = watchdog();
    const std::lock_guard lock(dog.mutex);
    bound = dog.bound;
  }
  auto& shared = exit_stop();
  std::function<void()> stop;
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.begun) {
      return;
    }
    shared.begun = true;
    shared.deadline = std::chrono::steady_clock::now() +
                      (bound.count() > 0 ? bound : std::chrono::milliseconds(unbounded_stop_wait));
    stop = shared.stop;
  }
  if (!stop) {
    mark_exit_stop_done();
    return;
  }
  // A thread of its own: whoever begins it (the main thread inside a display's error handler, the
  // signal watcher) may be unable to run anything else, and the stop waits for nothing of theirs.
  auto body = [stop = std::move(stop)] {
    platform::set_current_thread_name("exit-stop");
    run_guarded("the exit stop", stop);
    mark_exit_stop_done();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
}

bool finish_exit_stop() {
  begin_exit_stop();
  auto& shared = exit_stop();
  std::unique_lock lock(shared.mutex);
  return shared.finished.wait_until(lock, shared.deadline, [&] { return shared.done; });
}

void arm_exit_watchdog(std::int32_t code) {
  begin_exit_stop();
  auto& dog = watchdog();
  std::chrono::milliseconds bound{0};
  std::function<void()> last_resort;
  {
    const std::lock_guard lock(dog.mutex);
    if (dog.armed || dog.bound.count() <= 0) {
      return;
    }
    dog.armed = true;
    bound = dog.bound;
    last_resort = dog.last_resort;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::thread([deadline, bound, code, last_resort = std::move(last_resort)] {
    platform::set_current_thread_name("exit-watchdog");
    // Slept in slices against the monotonic clock: a stop of the whole process (SIGSTOP) counts
    // towards the bound, and an interrupted sleep only makes the next slice shorter.
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(200)));
    }
    logging::error(logging::target::root, "exit did not finish within {} ms; cut short: {}",
                   bound.count(), g_step.load());
    if (last_resort) {
      last_resort();
    }
    remove_page_rules();
    std::fflush(nullptr);
    ::_exit(code);
  }).detach();
}

void exit_step(const char* step) {
  g_step.store(step);
}

}  // namespace orrery::framework
