#include "framework/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <glib.h>

#include <wx/app.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include "context/assets.hpp"
#include "framework/app_core.hpp"
#include "framework/display_loss.hpp"
#include "framework/exit_watchdog.hpp"
#include "framework/last_guard.hpp"
#include "framework/main_thread_call.hpp"
#include "framework/modal_dialogs.hpp"
#include "framework/page_boundary/top_navigation_filter.hpp"
#include "framework/tasks.hpp"
#include "framework/website_data.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"
#include "platform/process_limits.hpp"
#include "platform/self.hpp"
#include "platform/signals.hpp"

namespace orrery::framework {
namespace {

// Address space (not memory) the web engine reserves as it starts, with room for the rest of the
// program; below about 6 GiB it aborts inside its own start.
constexpr std::uint64_t web_engine_address_space = 8ULL << 30;

// The toolkit's application object. It parses no command line: unknown arguments are ignored.
class ShellWxApp : public wxApp {
 public:
  bool OnInit() override { return true; }
  // The toolkit calls these from inside its catch handler: log and keep the loop running.
  bool OnExceptionInMainLoop() override {
    log_unexpected_error("the main loop", std::current_exception());
    return true;
  }
  void OnUnhandledException() override {
    log_unexpected_error("an event handler", std::current_exception());
  }
};

// Termination signals are caught from the builder's first moment: one that comes before the
// application can take it is kept, and taken up on the loop's first turn.
struct SignalTarget {
  std::mutex mutex;
  std::weak_ptr<AppCore> core;
  bool early = false;
};

SignalTarget& signal_target() {
  static SignalTarget target;
  return target;
}

void on_termination_signal() {
  auto& target = signal_target();
  std::shared_ptr<AppCore> core;
  {
    const std::lock_guard lock(target.mutex);
    core = target.core.lock();
    if (!core) {
      target.early = true;
      return;
    }
  }
  AppHandle(core).request_exit(std::nullopt);
}

std::shared_ptr<AppCore>& running_core() {
  static std::shared_ptr<AppCore> core;
  return core;
}

// Windows carry the identifier as their class (and, on Wayland, as their application id), the
// name of the desktop entry, so launchers group them under the app's icon. The program name is
// set before the toolkit starts, which would take it from argv[0]; the toolkit gives each new
// window the application's display name as its class, and nothing else shows that name.
void name_program(const std::string& identifier) {
  if (!identifier.empty()) {
    g_set_prgname(identifier.c_str());
  }
}
void name_window_class(const std::string& identifier) {
  if (!identifier.empty()) {
    wxTheApp->SetAppDisplayName(wxString::FromUTF8(identifier));
  }
}

void load_default_icon(AppCore& core) {
  const auto& key = core.config.icon_asset;
  const auto warn = [](const std::string& cause) {
    logging::warn(logging::target::root,
                  "failed to load the default window icon from the application icon resource: {}",
                  cause);
  };
  const auto png = key.empty() ? std::nullopt : context::get_asset(key);
  if (!png) {
    warn(key.empty() ? "no icon configured" : "no asset " + key);
    return;
  }
  wxLogNull quiet;
  wxMemoryInputStream in(png->data(), png->size());
  wxImage image;
  if (!image.LoadFile(in, wxBITMAP_TYPE_PNG) || !image.IsOk()) {
    warn("cannot decode " + key + " as PNG");
    return;
  }
  core.default_icon = std::make_unique<wxIconBundle>();
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  core.default_icon->AddIcon(icon);
}

}  // namespace

// ---- AppCore ----

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

bool AppCore::enqueue_main_call(std::shared_ptr<MainCall> call) {
  {
    const std::lock_guard lock(calls_mutex);
    if (calls_closed || (!wake_main && wxTheApp == nullptr)) {
      call->finish(false);
      return false;
    }
    calls.push_back(std::move(call));
  }
  auto drain = [weak = weak_from_this()] {
    if (const auto core = weak.lock()) {
      core->drain_main_calls();
    }
  };
  if (wake_main) {
    wake_main(std::move(drain));
  } else {
    wxTheApp->CallAfter(std::move(drain));
  }
  return true;
}

void AppCore::drain_main_calls() {
  // One call per wake-up, and every queued call has its own: tasks that queue their next call as
  // soon as one ends would otherwise keep the loop from ever handling anything else.
  std::shared_ptr<MainCall> call;
  {
    const std::lock_guard lock(calls_mutex);
    if (calls.empty()) {
      return;
    }
    call = std::move(calls.front());
    calls.pop_front();
  }
  run_guarded("a main-thread call", call->fn);
  call->finish(true);
}

void AppCore::close_main_calls() {
  std::deque<std::shared_ptr<MainCall>> dropped;
  {
    const std::lock_guard lock(calls_mutex);
    calls_closed = true;
    dropped.swap(calls);
  }
  for (auto& call : dropped) {
    call->finish(false);
  }
}

void AppCore::process_exit_request(std::optional<std::int32_t> code) {
  arm_exit_watchdog(code == restart_exit_code ? 0 : code.value_or(0));
  // Inside a dialog's loop nothing may be ended: the dialogs go first, and the request is taken
  // up again once their loops have returned.
  if (modal_dialog_open()) {
    exit_step("closing open dialogs");
    end_modal_dialogs();
    after_modal_dialogs([weak = weak_from_this(), code] {
      if (const auto core = weak.lock()) {
        core->process_exit_request(code);
      }
    });
    return;
  }
  run_event::ExitRequested event{code};
  RunEvent wrapped = event;
  if (run_handler) {
    run_guarded("the run-event handler", [&] { run_handler(handle(), wrapped); });
  }
  if (std::get<run_event::ExitRequested>(wrapped).held || loop_ending) {
    return;
  }
  exit_code = code.value_or(0);
  restart = code == restart_exit_code;
  end_loop();
}

void AppCore::end_loop() {
  loop_ending = true;
  exit_step("ending the event loop");
  // The toolkit handles every queued event before its loop ends; tasks that keep calling the main
  // thread would keep it from ever ending, so from here on their calls resume unrun.
  close_main_calls();
  // No dialog opens from here on; one still open is ended first, and the windows go only once
  // its loop has returned: destroyed under it, its parent would take it along mid-loop.
  end_modal_dialogs();
  after_modal_dialogs([weak = weak_from_this()] {
    if (const auto core = weak.lock()) {
      core->destroy_windows_and_quit();
    }
  });
}

void AppCore::destroy_windows_and_quit() {
  // Destroying a frame takes it out of the map, so walk a copy.
  const auto closing = windows;
  for (const auto& [label, frame] : closing) {
    frame->Destroy();
  }
  if (wxTheApp != nullptr) {
    wxTheApp->ExitMainLoop();
  }
}

void AppCore::window_destroyed(const std::string& label) {
  windows.erase(label);
  page_listeners.erase(label);
  invoke_keys.forget_window(label);
  document_epochs.erase(label);
  gestures.erase(label);
  // Like closing the last window of any desktop program: the framework asks to exit.
  if (windows.empty() && !loop_ending) {
    handle().post_to_main([weak = weak_from_this()] {
      if (const auto core = weak.lock(); core && core->windows.empty() && !core->loop_ending) {
        core->process_exit_request(std::nullopt);
      }
    });
  }
}

WebViewFrame* AppCore::find_window(std::string_view label) const {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// ---- AppHandle ----

const AppConfig& AppHandle::config() const {
  return m_core->config;
}

const std::vector<std::string>& AppHandle::args() const {
  return m_core->args;
}

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> record) const {
  const std::lock_guard lock(m_core->records_mutex);
  m_core->records.try_emplace(type, std::move(record));
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
  const std::lock_guard lock(m_core->records_mutex);
  const auto it = m_core->records.find(type);
  return it == m_core->records.end() ? nullptr : it->second;
}

bool AppHandle::is_main_thread() const {
  return std::this_thread::get_id() == m_core->main_thread;
}

asio::awaitable<bool> AppHandle::run_on_main(std::function<void()> fn) const {
  // A plain function around the coroutine: the coroutine keeps its own copy of the core, not a
  // pointer to this handle, which may be gone before the call is awaited.
  return main_thread_call(m_core, std::move(fn));
}

void AppHandle::post_to_main(std::function<void()> fn) const {
  auto call = std::make_shared<AppCore::MainCall>();
  call->fn = std::move(fn);
  m_core->enqueue_main_call(std::move(call));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (m_core->find_window(label) == nullptr) {
    return std::nullopt;
  }
  return Window(m_core, std::string(label));
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  if (!is_main_thread()) {
    return fail("windows are created on the main thread");
  }
  if (m_core->headless) {
    return fail("no window system");
  }
  if (m_core->find_window(config.label) != nullptr) {
    return fail(fmt::format("a window labelled {} already exists", config.label));
  }
  // The toolkit owns top-level frames and deletes them after Destroy().
  auto* frame = new WebViewFrame(m_core, config);
  m_core->windows.emplace(config.label, frame);
  install_menu_on(*m_core, *frame);
  if (config.visible) {
    frame->Show();
  }
  return Window(m_core, config.label);
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, frame] : m_core->windows) {
    labels.push_back(label);
  }
  return labels;
}

void AppHandle::request_exit(std::optional<std::int32_t> code) const {
  // Armed here already: the main thread that would carry the request out may be what hangs.
  arm_exit_watchdog(code == restart_exit_code ? 0 : code.value_or(0));
  if (is_main_thread()) {
    m_core->process_exit_request(code);
    return;
  }
  post_to_main([core = m_core, code] { core->process_exit_request(code); });
}

void AppHandle::request_restart() const {
  arm_exit_watchdog(0);
  if (is_main_thread()) {
    m_core->process_exit_request(restart_exit_code);
    return;
  }
  auto call = std::make_shared<AppCore::MainCall>();
  call->fn = [core = m_core] { core->process_exit_request(restart_exit_code); };
  if (!m_core->enqueue_main_call(std::move(call))) {
    // The loop that would carry the request out has ended: start again at once.
    restart_process_now(m_core->args);
  }
}

TaskRuntime& AppHandle::tasks() const {
  return framework::tasks();
}

void AppCore::dispatch_event(std::string_view label, std::string_view event,
                             const nlohmann::ordered_json& payload) {
  std::vector<AppHandle::EventListener> listeners;
  {
    const std::lock_guard lock(listeners_mutex);
    for (const auto& [id, listener] : native_listeners) {
      listeners.push_back(listener);
    }
  }
  for (const auto& listener : listeners) {
    listener(label, event, payload);
  }
  if (page_event_sink) {
    page_event_sink(label, event, payload);
  }
}

void AppHandle::set_remote_port(std::optional<std::uint16_t> port) const {
  if (m_core->remote_port == port) {
    return;
  }
  m_core->remote_port = port;
  if (port && !m_core->headless) {
    remove_former_ports_data(*port);
  }
  // A move to another runtime of ours leaves the documents shown their calls; with no runtime of
  // ours, whatever answers on the old port next is not ours.
  for (const auto& [label, frame] : m_core->windows) {
    rebind_bridge(*m_core, *frame->webview(), label, port.has_value());
  }
}

std::optional<std::uint16_t> AppHandle::remote_port() const {
  return m_core->remote_port;
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  m_core->dispatch_event({}, event, payload);
}

void AppHandle::emit_to(std::string_view label, std::string_view event,
                        const nlohmann::ordered_json& payload) const {
  m_core->dispatch_event(label, event, payload);
}

std::uint64_t AppHandle::listen_native(EventListener listener) const {
  const std::lock_guard lock(m_core->listeners_mutex);
  const auto id = m_core->next_listener_id++;
  m_core->native_listeners.emplace(id, std::move(listener));
  return id;
}

void AppHandle::unlisten_native(std::uint64_t id) const {
  const std::lock_guard lock(m_core->listeners_mutex);
  m_core->native_listeners.erase(id);
}

// ---- AppBuilder / App ----

AppBuilder::AppBuilder() : m_core(std::make_shared<AppCore>()) {
  static const bool watching = [] {
    platform::watch_termination_signals(on_termination_signal);
    return true;
  }();
  (void)watching;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  m_core->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::config(AppConfig config) {
  m_core->config = std::move(config);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupFn setup) {
  m_core->setup = std::move(setup);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  m_core->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::permissions(PermissionCheck check, GrantedOrigins origins) {
  m_core->permission_check = std::move(check);
  m_core->granted_origins = std::move(origins);
  return *this;
}

Result<App> AppBuilder::build(std::vector<std::string> args) {
  m_core->args = std::move(args);
  m_core->main_thread = std::this_thread::get_id();

  // wxEntryStart keeps pointers into argv for the life of the process.
  static std::vector<std::string> argv_storage;
  static std::vector<char*> argv;
  argv_storage = m_core->args;
  argv.clear();
  for (auto& arg : argv_storage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv_storage.size());

  const AppHandle handle(m_core);
  // The log opens and a second start hands over before the display is needed: a link opened from
  // a terminal without one still reaches the running copy.
  for (const auto& plugin : m_core->plugins) {
    if (!plugin.init_before_display) {
      continue;
    }
    Result<void> ready = fail("initialisation threw");
    run_guarded(fmt::format("plugin {}", plugin.name),
                [&] { ready = plugin.init_before_display(handle); });
    if (!ready) {
      return fail(fmt::format("plugin {}: {}", plugin.name, ready.error()));
    }
  }
  // Under a tight address-space limit the web engine aborts during its start without a word.
  if (auto room = platform::check_address_space(web_engine_address_space); !room) {
    abort_startup(room.error());
  }

  wxApp::SetInstance(new ShellWxApp());
  name_program(m_core->config.identifier);
  if (!wxEntryStart(argc, argv.data())) {
    return fail("cannot initialise the window system (is a display available?)");
  }
  name_window_class(m_core->config.identifier);
  log_display_loss();
  wxTheApp->SetExitOnFrameDelete(false);
  wxInitAllImageHandlers();
  running_core() = m_core;
  m_core->page_event_sink = [weak = std::weak_ptr<AppCore>(m_core)](
                                std::string_view label, std::string_view event,
                                const nlohmann::ordered_json& payload) {
    const auto core = weak.lock();
    if (!core) {
      return;
    }
    core->handle().post_to_main(
        [weak, label = std::string(label), event = std::string(event), payload] {
          if (const auto app = weak.lock()) {
            deliver_page_event(*app, label, event, payload);
          }
        });
  };

  for (const auto& plugin : m_core->plugins) {
    if (!plugin.init) {
      continue;
    }
    Result<void> ready = fail("initialisation threw");
    run_guarded(fmt::format("plugin {}", plugin.name), [&] { ready = plugin.init(handle); });
    if (!ready) {
      return fail(fmt::format("plugin {}: {}", plugin.name, ready.error()));
    }
  }
  load_default_icon(*m_core);
  {
    auto& target = signal_target();
    const std::lock_guard lock(target.mutex);
    target.core = m_core;
  }
  return App(m_core);
}

void App::run(RunEventHandler handler) {
  m_core->run_handler = std::move(handler);
  const AppHandle handle(m_core);

  if (!wxTheApp->CallOnInit()) {
    abort_startup("the window system refused to start");
  }
  // Configured windows are shown once setup has given them their menu and remembered geometry;
  // shown first, they would appear bare at the default size and then change under the user.
  for (auto window : m_core->config.windows) {
    window.visible = false;
    if (auto created = handle.create_window(window); !created) {
      abort_startup(fmt::format("cannot create window {}: {}", window.label, created.error()));
    }
  }
  if (m_core->setup) {
    Result<void> ready = fail("the setup routine threw");
    run_guarded("the setup routine", [&] { ready = m_core->setup(handle); });
    if (!ready) {
      abort_startup("Failed to setup app: " + ready.error());
    }
  }

  for (const auto& window : m_core->config.windows) {
    if (const auto created = handle.get_window(window.label); created && window.visible) {
      (void)created->show();
    }
  }
  {
    auto& target = signal_target();
    const std::lock_guard lock(target.mutex);
    if (std::exchange(target.early, false)) {
      arm_exit_watchdog(0);
      handle.post_to_main([core = m_core] { core->process_exit_request(std::nullopt); });
    }
  }
  run_guarded("the main loop", [] { wxTheApp->OnRun(); });

  m_core->close_main_calls();
  // Begun by the exit request already; a loop that ended some other way begins it here.
  exit_step("the exit stop");
  (void)finish_exit_stop();
  exit_step("the exit event");
  RunEvent exit_event = run_event::Exit{};
  run_guarded("the run-event handler", [&] { m_core->run_handler(handle, exit_event); });

  exit_step("the plugins' exit");
  for (auto it = m_core->plugins.rbegin(); it != m_core->plugins.rend(); ++it) {
    if (it->on_exit) {
      run_guarded(fmt::format("plugin {}", it->name), it->on_exit);
    }
  }
  if (m_core->restart) {
    if (auto started = platform::spawn_detached(platform::executable_path(), m_core->args);
        !started) {
      logging::error(logging::target::root, "restart failed: {}", started.error());
    }
  }
  remove_page_rules();
  std::fflush(nullptr);
  // Worker threads may still sit in bounded waits; nothing they hold needs an orderly teardown.
  // A restart has handed over to the new process, so this one ends as a success.
  ::_exit(m_core->restart ? 0 : m_core->exit_code);
}

void restart_process_now(const std::vector<std::string>& args) {
  logging::info(logging::target::root, "restarting at once: the exit request cannot be delivered");
  (void)finish_exit_stop();
  if (auto started = platform::spawn_detached(platform::executable_path(), args); !started) {
    logging::error(logging::target::root, "restart failed: {}", started.error());
  }
  remove_page_rules();
  std::fflush(nullptr);
  ::_exit(0);
}

void abort_startup(std::string_view message) {
  logging::error(logging::target::root, "{}", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // What the start had begun (a runtime, its helpers) goes as at any other exit.
  exit_step("the stop after a failed start");
  (void)finish_exit_stop();
  remove_page_rules();
  ::_exit(101);
}

}  // namespace orrery::framework
