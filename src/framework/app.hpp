#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/config.hpp"
#include "framework/window.hpp"

namespace orrery::framework {

class AppCore;
class TaskRuntime;
struct InvokeRequest;
using InvokeHandler = std::function<bool(InvokeRequest&)>;
using PermissionCheck = std::function<bool(
    std::string_view command_key, std::string_view window_label, std::string_view page_url)>;
// The origins ("scheme://host", any port) that hold a grant in a window. Every one but the app's
// own holds it only on the port given to AppHandle::set_remote_port: only top-level documents of
// those origins get the bridge there, and the window never shows a document of another origin.
using GrantedOrigins = std::function<std::vector<std::string>(std::string_view window_label)>;

// The exit code of the framework's restart: the largest 32-bit signed integer.
inline constexpr std::int32_t restart_exit_code = 2147483647;

namespace run_event {
// An exit was asked for; `code` is absent when the framework itself asks.
struct ExitRequested {
  std::optional<std::int32_t> code;
  bool held = false;
  // Keeps the event loop running for this request.
  void prevent_exit() { held = true; }
};
// The loop is ending, for an exit or a restart.
struct Exit {};
}  // namespace run_event

using RunEvent = std::variant<run_event::ExitRequested, run_event::Exit>;

// A handle to the running application. Any thread may copy and use it; window operations run
// on the main thread (see run_on_main).
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

  const AppConfig& config() const;
  // This process's command line, the program path first.
  const std::vector<std::string>& args() const;

  // Managed records, one per type.
  template <class T>
  void manage(std::shared_ptr<T> record) const {
    manage_erased(std::type_index(typeid(T)), std::move(record));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }

  bool is_main_thread() const;
  // Runs `fn` on the main thread and resumes the awaiting task once it ran; the task holds no
  // worker thread meanwhile. Resumes with false when the event loop has ended and `fn` never
  // ran. On the main thread `fn` runs at once. Nothing ever blocks a thread waiting for the
  // main thread: the main thread itself may be blocked (the exit request's runtime stop).
  asio::awaitable<bool> run_on_main(std::function<void()> fn) const;
  // Posts `fn` to the main thread without waiting.
  void post_to_main(std::function<void()> fn) const;

  // Main thread only.
  std::optional<Window> get_window(std::string_view label) const;
  Result<Window> create_window(const WindowConfig& config) const;
  std::vector<std::string> window_labels() const;

  // Asks the application to exit with `code` (absent: the framework's own request). The request
  // goes through the run-event handler on the main thread.
  void request_exit(std::optional<std::int32_t> code) const;
  // An exit with the restart code; when the event loop can no longer take the request, the
  // process starts again at once.
  void request_restart() const;

  TaskRuntime& tasks() const;

  // The port of the local server whose pages hold the remote grants (the server the application
  // started or adopted); absent: no remote page holds any. Pages of the same hosts on any other
  // port are outside pages. Main thread only; each window's next document gets keys for the new
  // origins. A document shown now keeps the keys it holds until it goes, so a page left in place
  // by an automatic restart keeps its calls; with no port, keys of the old one stop working at
  // once. Another document on the old port gets none.
  void set_remote_port(std::optional<std::uint16_t> port) const;
  std::optional<std::uint16_t> remote_port() const;

  // Events from native code: to every window (and native listeners), or to one window only.
  // Any thread may emit.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::ordered_json& payload) const;
  // Native listeners see every event with its target label (empty for "every window").
  using EventListener = std::function<void(std::string_view label, std::string_view event,
                                           const nlohmann::ordered_json& payload)>;
  std::uint64_t listen_native(EventListener listener) const;
  void unlisten_native(std::uint64_t id) const;

  const std::shared_ptr<AppCore>& core() const { return m_core; }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> record) const;
  std::shared_ptr<void> find_erased(std::type_index type) const;

  std::shared_ptr<AppCore> m_core;
};

// A plugin is initialised once, in registration order, while the application is built.
struct Plugin {
  std::string name;
  std::function<Result<void>(const AppHandle&)> init;
  // Called after the event loop has ended, in reverse order, before the process ends or starts
  // again.
  std::function<void()> on_exit;
  // Serves the plugin's page commands, keyed "<name>.<command>"; false for a key it does not
  // know. Called on the main thread after the grant check.
  std::function<bool(InvokeRequest&)> commands;
  // Runs before the window system starts (so without a display too), in registration order and
  // before any `init`; nothing may be posted to the main thread yet.
  std::function<Result<void>(const AppHandle&)> init_before_display = {};
};

using SetupFn = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App;

class AppBuilder {
 public:
  AppBuilder();

  AppBuilder& plugin(Plugin plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> record) {
    AppHandle(m_core).manage(std::move(record));
    return *this;
  }
  AppBuilder& config(AppConfig config);
  AppBuilder& setup(SetupFn setup);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& permissions(PermissionCheck check, GrantedOrigins origins);

  // Starts the toolkit on the calling thread (which becomes the main thread) and initialises the
  // plugins in order.
  Result<App> build(std::vector<std::string> args);

 private:
  std::shared_ptr<AppCore> m_core;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(m_core); }
  // Runs the event loop and ends the process with the exit code the application asks for.
  [[noreturn]] void run(RunEventHandler handler);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
  std::shared_ptr<AppCore> m_core;
};

// Starts this executable again with `args` (the program first) and ends this process with exit
// status 0; for a restart that the event loop can no longer carry out.
[[noreturn]] void restart_process_now(const std::vector<std::string>& args);

// Ends the process for a failure before the event loop runs: the message on standard error and
// in the log, exit status 101.
[[noreturn]] void abort_startup(std::string_view message);

}  // namespace orrery::framework
