#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/core.h>

#include "auth/token_store.hpp"
#include "common/guarded.hpp"

namespace orrery::auth {
namespace {

using std::chrono::milliseconds;

std::atomic<milliseconds::rep> bound_ms{milliseconds(default_keyring_time_bound).count()};

// Store calls run one after another on the blocking pool: a second unlock prompt behind the first
// helps nobody, and a store that never answers then holds one pool thread rather than all of them.
class KeyringQueue {
 public:
  void push(std::function<void()> job) {
    {
      const std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      if (m_draining) {
        return;
      }
      m_draining = true;
    }
    framework::tasks().post_blocking([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        const std::lock_guard lock(m_mutex);
        if (m_jobs.empty()) {
          m_draining = false;
          return;
        }
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job();
    }
  }

  std::mutex m_mutex;
  std::deque<std::function<void()>> m_jobs;
  bool m_draining = false;
};

KeyringQueue& keyring_queue() {
  // Never destroyed: a job may still be running on the pool while the process ends.
  static auto* queue = new KeyringQueue;
  return *queue;
}

std::string timeout_text(milliseconds bound) {
  return fmt::format("keyring did not answer within {} s", (bound.count() + 999) / 1000);
}

// Who settled a call first: the store's answer or the caller's time bound. Exactly one wins, so
// the caller is never told "did not answer" about a call whose answer it then drops.
enum class Settled { open, answered, abandoned };
using SettledFlag = std::shared_ptr<std::atomic<Settled>>;

// Marks the call abandoned when the awaiting side leaves, however it leaves, so that a job still
// queued is skipped and a late answer goes to the late handler.
struct AbandonOnExit {
  SettledFlag flag;
  ~AbandonOnExit() {
    auto open = Settled::open;
    flag->compare_exchange_strong(open, Settled::abandoned);
  }
};

// Runs `op` on the store through the queue and waits for it at most the time bound. The waiting
// task is suspended on a channel and a timer, so it holds no worker thread meanwhile. A call
// that the store finishes after the caller gave up goes to `on_late` (on the pool's thread).
template <class T>
framework::Task<Result<T>> bounded_call(std::function<Result<T>(TokenStore&)> op,
                                        std::function<void(const Result<T>&)> on_late = {}) {
  using namespace asio::experimental::awaitable_operators;
  // A bool payload only because this Asio cannot instantiate a channel of void(error_code).
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  const auto bound = keyring_time_bound();
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto answer = std::make_shared<Guarded<std::optional<Result<T>>>>();
  const AbandonOnExit abandon{std::make_shared<std::atomic<Settled>>(Settled::open)};
  keyring_queue().push([store = token_store(), op = std::move(op), on_late = std::move(on_late),
                        channel, answer, settled = abandon.flag] {
    if (settled->load() == Settled::abandoned) {
      return;
    }
    // The answer is in place before the call is settled, so a caller that finds it settled
    // can take it at once.
    auto result = op(*store);
    answer->with([&](std::optional<Result<T>>& slot) { slot.emplace(std::move(result)); });
    auto open = Settled::open;
    if (!settled->compare_exchange_strong(open, Settled::answered)) {
      if (on_late) {
        on_late(answer->with([](std::optional<Result<T>>& slot) { return std::move(*slot); }));
      }
      return;
    }
    channel->try_send(asio::error_code{}, true);
  });
  asio::steady_timer timer(executor, bound);
  auto receive = channel->async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  const auto first = co_await (std::move(receive) || std::move(expire));
  if (first.index() == 1) {
    auto open = Settled::open;
    if (abandon.flag->compare_exchange_strong(open, Settled::abandoned)) {
      co_return storage_failure(AuthStorageError::credential_store(timeout_text(bound)));
    }
    // The answer came in as the bound ran out: it counts.
  }
  auto result = answer->with([](std::optional<Result<T>>& slot) { return std::move(*slot); });
  co_return result;
}

}  // namespace

void set_keyring_time_bound(milliseconds bound) {
  bound_ms.store(bound.count());
}

milliseconds keyring_time_bound() {
  return milliseconds(bound_ms.load());
}

framework::Task<Result<std::optional<SecretString>>> load_github_token() {
  auto call =
      bounded_call<std::optional<SecretString>>([](TokenStore& store) { return store.load(); });
  co_return co_await std::move(call);
}

framework::Task<Result<void>> store_github_token(SecretString token,
                                                 std::function<void()> on_stored_late) {
  // The job keeps its own copy: the caller may stop waiting before the store gets to it.
  auto call = bounded_call<void>(
      [token = std::move(token)](TokenStore& store) { return store.store(token); },
      [on_stored_late = std::move(on_stored_late)](const Result<void>& stored) {
        if (stored && on_stored_late) {
          on_stored_late();
        }
      });
  co_return co_await std::move(call);
}

framework::Task<Result<void>> delete_github_token() {
  auto call = bounded_call<void>([](TokenStore& store) { return store.remove(); });
  co_return co_await std::move(call);
}

}  // namespace orrery::auth
