/*
 * Runs an application core with no window system: one thread of its own plays the main thread and
 * drains a queue of functions that the core's wake hook fills. The constructor wires the core's
 * hooks so exit requests and IPC replies land in vectors that the test accessors read. It then
 * blocks until that thread has recorded its id as the main thread. Calls go through the core's
 * main-call queue and the bridge's routing, so a test sees the replies a page would get.
 */
#include "framework/headless.hpp"

#include <condition_variable>

#include "framework/app_core.hpp"
#include "framework/bridge.hpp"
#include "platform/thread.hpp"

namespace orrery::framework {

struct HeadlessApp::Impl {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  // The code each exit request carried, in arrival order; guarded by mutex, as are queue and
  // replies.
  std::vector<std::optional<std::int32_t>> exits;
  std::vector<Reply> replies;
  std::condition_variable replied;
  std::thread thread;

  void loop() {
    platform::set_current_thread_name("headless-main");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex);
        // A stop still drains the queue first: the loop returns only once stopping is set and
        // nothing is left to run.
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
          return;
        }
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }
};

HeadlessApp::HeadlessApp(AppConfig config) : m_impl(std::make_unique<Impl>()) {
  auto& impl = *m_impl;
  impl.core->config = std::move(config);
  impl.core->headless = true;
  // Posting only appends to the queue under the mutex; the function runs later, inside loop on the
  // headless thread.
  impl.core->wake_main = [&impl](std::function<void()> fn) {
    {
      const std::lock_guard lock(impl.mutex);
      impl.queue.push_back(std::move(fn));
    }
    impl.wake.notify_one();
  };
  impl.core->run_handler = [&impl](const AppHandle&, RunEvent& event) {
    if (const auto* request = std::get_if<run_event::ExitRequested>(&event)) {
      const std::lock_guard lock(impl.mutex);
      impl.exits.push_back(request->code);
    }
  };
  impl.core->reply_sink = [&impl](const std::string& label, std::uint64_t id, bool ok,
                                  const nlohmann::ordered_json& payload) {
    {
      const std::lock_guard lock(impl.mutex);
      impl.replies.push_back(Reply{label, id, ok, payload});
    }
    impl.replied.notify_all();
  };
  // The main thread must be known before any call can be posted.
  std::promise<void> started;
  impl.thread = std::thread([&impl, &started] {
    impl.core->main_thread = std::this_thread::get_id();
    started.set_value();
    impl.loop();
  });
  // started lives in this constructor's frame, so the wait also keeps it alive until the thread
  // has used it.
  started.get_future().wait();
}

HeadlessApp::~HeadlessApp() {
  // Closes the core's main calls before the loop stops, so call_on_main stops being served before
  // the thread ends.
  m_impl->core->close_main_calls();
  {
    const std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->wake.notify_one();
  m_impl->thread.join();
}

AppHandle HeadlessApp::handle() const {
  return AppHandle(m_impl->core);
}

bool HeadlessApp::call_on_main(std::function<void()> fn) const {
  auto call = std::make_shared<AppCore::MainCall>();
  call->fn = std::move(fn);
  auto ran = std::make_shared<std::promise<bool>>();
  auto result = ran->get_future();
  // The core reports whether fn ran; the promise turns that report into the blocking result below.
  call->done = [ran](bool done) { ran->set_value(done); };
  m_impl->core->enqueue_main_call(std::move(call));
  // Blocks until the core reports; calling this from the headless thread itself would wait on its
  // own loop.
  return result.get();
}

std::vector<std::optional<std::int32_t>> HeadlessApp::exit_requests() const {
  const std::lock_guard lock(m_impl->mutex);
  return m_impl->exits;
}

}  // namespace orrery::framework

namespace orrery::framework {

InvokeRequest HeadlessApp::request(std::string command, nlohmann::json args, std::string label,
                                   std::uint64_t id) {
  return InvokeRequest{std::move(command), std::move(args), label, handle(),
                       Responder(m_impl->core, label, "page", id)};
}

std::vector<HeadlessApp::Reply> HeadlessApp::replies() const {
  const std::lock_guard lock(m_impl->mutex);
  return m_impl->replies;
}

bool HeadlessApp::wait_for_replies(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  // Counts every reply recorded so far, not only new ones: a second wait for the same count
  // returns at once.
  return m_impl->replied.wait_for(lock, timeout, [&] { return m_impl->replies.size() >= count; });
}

Result<void> HeadlessApp::add_plugin(Plugin plugin) {
  // init_before_display runs before init; the first failure is returned and the plugin is not
  // registered.
  if (plugin.init_before_display) {
    if (auto ready = plugin.init_before_display(handle()); !ready) {
      return ready;
    }
  }
  if (plugin.init) {
    if (auto ready = plugin.init(handle()); !ready) {
      return ready;
    }
  }
  m_impl->core->plugins.push_back(std::move(plugin));
  return {};
}

void HeadlessApp::set_invoke_handler(InvokeHandler handler) {
  m_impl->core->invoke_handler = std::move(handler);
}

void HeadlessApp::call(std::string command, nlohmann::json args, std::string label,
                       std::uint64_t id) {
  auto request = std::make_shared<InvokeRequest>(
      this->request(std::move(command), std::move(args), std::move(label), id));
  const auto core = m_impl->core;
  core->handle().post_to_main([core, request] { route_permitted_request(*core, *request); });
}

}  // namespace orrery::framework
