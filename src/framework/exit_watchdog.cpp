#include "framework/exit_watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "framework/top_navigation_filter.hpp"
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

Watchdog& watchdog() {
  static Watchdog instance;
  return instance;
}

std::atomic<const char*> g_step{"the exit request"};

}  // namespace

void configure_exit_watchdog(std::chrono::milliseconds bound, std::function<void()> last_resort) {
  auto& dog = watchdog();
  const std::lock_guard lock(dog.mutex);
  dog.bound = bound;
  dog.last_resort = std::move(last_resort);
}

void arm_exit_watchdog(std::int32_t code) {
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
