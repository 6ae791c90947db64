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
#include "guarded.hpp"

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

// Marks the call abandoned when the awaiting side leaves, however it leaves, so that a job still
// queued is skipped and a late answer is dropped.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

// Runs `op` on the store through the queue and waits for it at most the time bound. The waiting
// task is suspended on a channel and a timer, so it holds no worker thread meanwhile.
template <class T>
framework::Task<Result<T>> bounded_call(std::function<Result<T>(TokenStore&)> op) {
  using namespace asio::experimental::awaitable_operators;
  // A bool payload only because this Asio cannot instantiate a channel of void(error_code).
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  const auto bound = keyring_time_bound();
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto answer = std::make_shared<Guarded<std::optional<Result<T>>>>();
  const AbandonOnExit abandon{std::make_shared<std::atomic<bool>>(false)};
  keyring_queue().push(
      [store = token_store(), op = std::move(op), channel, answer, abandoned = abandon.flag] {
        if (abandoned->load()) {
          return;
        }
        auto result = op(*store);
        answer->with([&](std::optional<Result<T>>& slot) { slot.emplace(std::move(result)); });
        channel->try_send(asio::error_code{}, true);
      });
  asio::steady_timer timer(executor, bound);
  auto receive = channel->async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  const auto first = co_await (std::move(receive) || std::move(expire));
  if (first.index() == 1) {
    co_return storage_failure(AuthStorageError::credential_store(timeout_text(bound)));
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

framework::Task<Result<void>> store_github_token(SecretString token) {
  // The job keeps its own copy: the caller may stop waiting before the store gets to it.
  auto call = bounded_call<void>(
      [token = std::move(token)](TokenStore& store) { return store.store(token); });
  co_return co_await std::move(call);
}

framework::Task<Result<void>> delete_github_token() {
  auto call = bounded_call<void>([](TokenStore& store) { return store.remove(); });
  co_return co_await std::move(call);
}

}  // namespace orrery::auth
