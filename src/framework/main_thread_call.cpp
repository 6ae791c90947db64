#include "framework/main_thread_call.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"

namespace orrery::framework {

asio::awaitable<bool> main_thread_call(std::shared_ptr<AppCore> core, std::function<void()> fn) {
  if (std::this_thread::get_id() == core->main_thread) {
    run_guarded("a main-thread call", fn);
    co_return true;
  }
  auto initiate = [core, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto call = std::make_shared<AppCore::MainCall>();
    call->fn = std::move(fn);
    // The completion handler can move but not copy; the shared box lets std::function hold it.
    auto box = std::make_shared<Handler>(std::move(handler));
    call->done = [box](bool ran) {
      // Resume the task on its own executor, never on the thread that ran the call.
      const auto executor = asio::get_associated_executor(*box);
      asio::post(executor, [box, ran]() mutable { std::move (*box)(ran); });
    };
    core->enqueue_main_call(std::move(call));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace orrery::framework
