#pragma once

// Private to the framework: the state behind AppHandle.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "framework/invoke.hpp"
#include "framework/invoke_keys.hpp"
#include "framework/menu.hpp"
#include "framework/page_boundary/refusal_tally.hpp"
#include "framework/page_boundary/user_gestures.hpp"

class wxFrame;
class wxIconBundle;

namespace orrery::framework {

class WebViewFrame;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore();
  ~AppCore();

  AppConfig config;
  std::vector<std::string> args;
  SetupFn setup;
  std::vector<Plugin> plugins;
  RunEventHandler run_handler;

  std::mutex records_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> records;

  std::thread::id main_thread;

  // The IPC bridge (main thread only): the keys of the windows' documents, the origins that hold
  // grants and the grant check, the application's command handler, the event subscriptions of
  // each window's page, the count of documents each window committed, and its users' presses.
  InvokeKeys invoke_keys;
  GrantedOrigins granted_origins;
  // The port the remote grants hold on (AppHandle::set_remote_port); none without it.
  std::optional<std::uint16_t> remote_port;
  PermissionCheck permission_check;
  InvokeHandler invoke_handler;
  std::map<std::string, PageListeners, std::less<>> page_listeners;
  std::map<std::string, std::uint64_t, std::less<>> document_epochs;
  std::map<std::string, UserGestures, std::less<>> gestures;
  RefusalTally refusals;
  // Tests observe replies here instead of a page.
  std::function<void(const std::string& label, std::uint64_t id, bool ok,
                     const nlohmann::ordered_json& payload)>
      reply_sink;

  std::mutex listeners_mutex;
  std::uint64_t next_listener_id = 1;
  std::map<std::uint64_t, AppHandle::EventListener> native_listeners;
  // Delivers an event to the pages of `label` (empty: every window). Set by the IPC bridge.
  std::function<void(std::string_view label, std::string_view event, const nlohmann::ordered_json&)>
      page_event_sink;
  void dispatch_event(std::string_view label, std::string_view event,
                      const nlohmann::ordered_json& payload);

  // Main thread only: the live windows by label. Frames remove themselves when destroyed.
  std::map<std::string, WebViewFrame*, std::less<>> windows;
  std::unique_ptr<wxIconBundle> default_icon;
  std::optional<MenuSpec> menu;
  MenuHandler menu_handler;

  // Calls waiting for the main thread. `done` learns whether `fn` ran; a call dropped unrun
  // (the loop ended, the toolkit is gone) reports false from its destructor.
  struct MainCall {
    std::function<void()> fn;
    std::function<void(bool ran)> done;
    MainCall() = default;
    MainCall(const MainCall&) = delete;
    MainCall& operator=(const MainCall&) = delete;
    ~MainCall() { finish(false); }
    void finish(bool ran) {
      if (auto notify = std::exchange(done, nullptr)) {
        notify(ran);
      }
    }
  };
  std::mutex calls_mutex;
  std::deque<std::shared_ptr<MainCall>> calls;
  bool calls_closed = false;
  // Wakes the main thread to drain the queued calls; the toolkit's by default.
  std::function<void(std::function<void()>)> wake_main;
  bool headless = false;

  // Main thread only.
  bool loop_ending = false;
  std::int32_t exit_code = 0;
  bool restart = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  // False when the call was refused because the event loop has ended.
  bool enqueue_main_call(std::shared_ptr<MainCall> call);
  void drain_main_calls();
  void close_main_calls();

  void process_exit_request(std::optional<std::int32_t> code);
  void end_loop();
  void destroy_windows_and_quit();
  void window_destroyed(const std::string& label);
  WebViewFrame* find_window(std::string_view label) const;
};

// Puts the application's menu, when one is set, on a window.
void install_menu_on(AppCore& core, WebViewFrame& frame);

}  // namespace orrery::framework
