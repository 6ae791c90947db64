#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "preferences/settings_store.hpp"
#include "preferences/updater.hpp"
#include "preferences/updater_clock.hpp"

namespace orrery::preferences {
namespace {

framework::Task<void> wait_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

framework::Task<void> auto_update_check_loop(framework::AppHandle app, UpdateLoopTiming timing) {
  // A package manager brings the updates of this copy; there is nothing to check.
  if (app.config().updater.package_managed) {
    co_return;
  }
  const std::function<framework::Task<void>(std::chrono::milliseconds)> pause =
      timing.pause ? timing.pause : wait_for;
  for (;;) {
    auto store = app.try_state<SettingsStore>();
    if (!store) {
      co_await pause(timing.store_wait);
      continue;
    }
    const Settings settings = co_await store->snapshot();
    if (!settings.updates.auto_check) {
      co_await pause(timing.day);
      continue;
    }
    std::optional<std::string> last_checked;
    if (auto again = app.try_state<SettingsStore>()) {
      const Settings second = co_await again->snapshot();
      last_checked = second.updates.last_checked_at;
    }
    if (last_checked) {
      if (const auto last = parse_last_checked_at(*last_checked)) {
        const auto now = static_cast<std::int64_t>(unix_seconds(timing.now()));
        const std::int64_t age = now >= *last ? now - *last : 0;
        // A stamp more than a day ahead comes from a clock that was wrong; waiting for it would
        // stop every check until that date.
        const bool from_wrong_clock = *last - now > timing.max_age.count();
        if (age < timing.max_age.count() && !from_wrong_clock) {
          co_await pause(timing.day);
          continue;
        }
      }
    }
    auto next = timing.day;
    const auto result = co_await run_update_check(app);
    if (!result) {
      next = timing.retry;
    } else if (result->available) {
      emit_update_check_result(app, event_available, *result);
    }
    co_await pause(next);
  }
}

}  // namespace orrery::preferences
