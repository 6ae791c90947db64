#pragma once

#include <memory>

#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace orrery::framework {

// An application without a window system, for tests of code that needs an application handle:
// managed records, events and main-thread calls work; a thread of its own plays the main thread
// and windows cannot be created.
class HeadlessApp {
 public:
  explicit HeadlessApp(AppConfig config = {});
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  AppHandle handle() const;
  // Runs `fn` on this application's main thread and waits for it: for test threads only, never
  // for a task's worker. False when the main thread no longer takes calls.
  bool call_on_main(std::function<void()> fn) const;
  // Exit requests that reached the application, in order, with the code each carried.
  std::vector<std::optional<std::int32_t>> exit_requests() const;

  struct Reply {
    std::string label;
    std::uint64_t id = 0;
    bool ok = false;
    nlohmann::ordered_json payload;
  };
  // A request as a page in `label` would make it; its reply is recorded.
  framework::InvokeRequest request(std::string command, nlohmann::json args,
                                   std::string label = "main", std::uint64_t id = 1);
  std::vector<Reply> replies() const;
  // Initialises `plugin` against this application and serves its page commands.
  Result<void> add_plugin(Plugin plugin);
  void set_invoke_handler(InvokeHandler handler);
  // Routes a call that passed the grant check as the bridge does (framework, plugins, the
  // handler), on the main thread; its reply is recorded.
  void call(std::string command, nlohmann::json args, std::string label = "main",
            std::uint64_t id = 1);
  // Waits until at least `count` replies were recorded.
  bool wait_for_replies(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace orrery::framework
