/*
 * Builds the instance list from lock-file instances first, then process-query instances with new
 * pids. scan runs scan_blocking on the blocking pool. scan_with_budget races a detached blocking
 * scan against a timer through a one-slot channel, so the caller never waits past the budget.
 */
#include "process_discovery/scan.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <unordered_set>
#include <variant>

#include "logging.hpp"
#include "process_discovery/lock_files.hpp"
#include "process_discovery/process_query.hpp"

namespace orrery::process_discovery {

// Duplicate pids within `locks` are kept as given. A queried instance is added only when its pid
// is new, so among queried duplicates the first wins.
std::vector<DetectedInstance> merge_instances(std::vector<DetectedInstance> locks,
                                              const std::vector<DetectedInstance>& queried) {
  std::unordered_set<std::uint32_t> pids;
  for (const auto& instance : locks) {
    pids.insert(instance.pid);
  }
  for (const auto& instance : queried) {
    if (pids.insert(instance.pid).second) {
      locks.push_back(instance);
    }
  }
  return locks;
}

std::vector<DetectedInstance> scan_blocking() {
  std::vector<DetectedInstance> locks;
  // Each source is guarded on its own, so a std::exception from one leaves the other's instances
  // in the result.
  try {
    if (const auto dir = own_lock_dir()) {
      locks = read_lock_instances(*dir, std::chrono::system_clock::now());
    }
  } catch (const std::exception&) {
    // An unreadable folder or file only shrinks the list.
  }
  std::vector<DetectedInstance> queried;
  try {
    queried = query_processes();
  } catch (const std::exception&) {
    // The query only adds to the list; without it the lock instances stand alone.
  }
  return merge_instances(std::move(locks), queried);
}

framework::Task<std::vector<DetectedInstance>> scan() {
  auto task = framework::tasks().spawn_blocking(scan_blocking);
  co_return co_await std::move(task);
}

framework::Task<std::vector<DetectedInstance>> scan_with_budget(ScanFn scan_fn,
                                                                std::chrono::milliseconds budget) {
  using namespace asio::experimental::awaitable_operators;
  using Channel =
      asio::experimental::concurrent_channel<void(asio::error_code, std::vector<DetectedInstance>)>;
  const auto executor = co_await asio::this_coro::executor;
  // The blocking scan cannot be interrupted, so it runs detached and hands its result over; a
  // result that arrives after the budget finds the channel closed and is dropped.
  auto channel = std::make_shared<Channel>(executor, 1);
  framework::tasks().post_blocking([channel, scan_fn = std::move(scan_fn)] {
    std::vector<DetectedInstance> found;
    try {
      found = scan_fn();
    } catch (const std::exception&) {
      // A throwing scan still sends the empty list, so the receiver does not wait out the whole
      // budget.
      found.clear();
    }
    // try_send never blocks the pool thread, and its outcome is not checked.
    channel->try_send(asio::error_code{}, std::move(found));
  });
  asio::steady_timer timer(executor, budget);
  auto outcome =
      co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Closing right after the race makes any later send fail, so nothing is left in the channel.
  channel->close();
  // Index 0 is the channel's side. An error code there gives the empty list without the warning.
  if (outcome.index() == 0) {
    auto [ec, found] = std::get<0>(std::move(outcome));
    if (!ec) {
      co_return std::move(found);
    }
    co_return std::vector<DetectedInstance>{};
  }
  logging::warn(logging::target::process_discovery,
                "process_discovery::scan() exceeded {}ms budget — returning empty", budget.count());
  co_return std::vector<DetectedInstance>{};
}

}  // namespace orrery::process_discovery
