/*
 * Lets tasks wait, with a time bound, for a one-time signal. Each wait registers its own one-slot
 * channel, and raising sets the flag and sends to every channel registered so far.
 */
#include "sidecar/end_notice.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace orrery::sidecar {

void EndNotice::raise() {
  std::vector<std::shared_ptr<Channel>> waiters;
  {
    const std::lock_guard lock(m_mutex);
    m_raised = true;
    // The sends run outside the lock on the swapped-out list; a waiter that already timed out has
    // closed its channel, so the send to it is refused and ignored.
    waiters.swap(m_waiters);
  }
  for (const auto& waiter : waiters) {
    waiter->try_send(asio::error_code{}, true);
  }
}

framework::Task<bool> EndNotice::wait(std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Channel>(executor, 1);
  {
    const std::lock_guard lock(m_mutex);
    // Checking the flag and registering under one lock means a raise is either seen here or finds
    // this waiter in the list.
    if (m_raised) {
      co_return true;
    }
    m_waiters.push_back(waiter);
  }
  asio::steady_timer timer(executor, bound);
  // Whichever operation finishes first ends the wait and the other is cancelled; index 0 means the
  // channel received the raise.
  const auto outcome =
      co_await (waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  waiter->close();
  co_return outcome.index() == 0;
}

}  // namespace orrery::sidecar
