#include "framework/bridge.hpp"

#include <webkit2/webkit2.h>
#include <wx/app.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/builtin_commands.hpp"
#include "framework/invoke.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/page_scripts.hpp"
#include "framework/page_boundary/script_dialogs.hpp"
#include "framework/page_origin.hpp"
#include "framework/script_channel.hpp"
#include "framework/tasks.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"

namespace orrery::framework {
namespace {

constexpr const char* channel_name = "__loomIpc";
constexpr const char* scripts_data = "orrery-bridge-scripts";

// The bridge scripts a view holds now, one per granted origin; owned by the view.
struct BridgeScripts {
  std::vector<WebKitUserScript*> scripts;
  ~BridgeScripts() {
    for (auto* script : scripts) {
      webkit_user_script_unref(script);
    }
  }
};

struct CommitWatch {
  std::weak_ptr<AppCore> core;
  std::string label;
};

// Replaces the view's bridge scripts with ones holding `minted`, the keys of the window's next
// document. Each script goes only into top-level documents of its own origin, so a key reaches no
// other: the engine's address lists have no port, so the script itself looks at the port too.
void install_bridge_scripts(WebKitWebView* view, const std::vector<InvokeKeys::Minted>& minted) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* held = static_cast<BridgeScripts*>(g_object_get_data(G_OBJECT(view), scripts_data));
  if (held == nullptr) {
    held = new BridgeScripts();
    g_object_set_data_full(G_OBJECT(view), scripts_data, held,
                           [](gpointer data) { delete static_cast<BridgeScripts*>(data); });
  }
  for (auto* script : held->scripts) {
    webkit_user_content_manager_remove_script(content, script);
    webkit_user_script_unref(script);
  }
  held->scripts.clear();
  for (const auto& key : minted) {
    const std::string pattern = without_port(key.origin) + "/*";
    const gchar* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(key.key, key.origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    held->scripts.push_back(script);
  }
}

void install_next_bridge(AppCore& core, WebKitWebView* view, const std::string& label) {
  install_bridge_scripts(view,
                         core.invoke_keys.next_generation(label, granted_origins_now(core, label)));
}

// A committed top-level document replaces the window's page: its subscriptions and the messages
// still queued from it are gone, and the next document gets keys of its own.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) {
    return;
  }
  const auto* watch = static_cast<CommitWatch*>(data);
  const auto core = watch->core.lock();
  if (!core) {
    return;
  }
  run_guarded("a committed page", [&] {
    ++core->document_epochs[watch->label];
    core->page_listeners.erase(watch->label);
    install_next_bridge(*core, view, watch->label);
  });
}

// Runs `call` in the window's page only while it shows the document `asking`: never in one that
// replaced it, whatever it defines.
void run_in_document(AppCore& core, const std::string& label, const AskingDocument& asking,
                     std::string_view call) {
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr || asking.origin.empty()) {
    return;
  }
  const auto now = core.document_epochs.find(label);
  if ((now == core.document_epochs.end() ? 0 : now->second) != asking.epoch) {
    logging::debug(logging::target::root, "dropped a reply to a replaced page");
    return;
  }
  // The engine may start the next document before this process learns of it: the page's own
  // origin, which no script can change, settles it there.
  frame->evaluate(fmt::format("location.origin === {} && window.__LOOM_IPC__ && {}",
                              js_literal(asking.origin), call));
}

void reply_now(AppCore& core, const std::string& label, const AskingDocument& asking,
               const std::string& page, std::uint64_t id, bool ok,
               const nlohmann::ordered_json& payload) {
  run_in_document(core, label, asking,
                  fmt::format("window.__LOOM_IPC__.__resolve({}, {}, {}, {});", js_literal(page),
                              id, ok ? "true" : "false", js_literal(payload)));
}

bool run_plugin_command(AppCore& core, InvokeRequest& request) {
  for (const auto& plugin : core.plugins) {
    if (plugin.commands && request.command.size() > plugin.name.size() &&
        request.command.starts_with(plugin.name) && request.command[plugin.name.size()] == '.' &&
        plugin.commands(request)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string js_literal(const nlohmann::ordered_json& value) {
  // ASCII-only JSON is valid JavaScript everywhere, line separators included.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void attach_bridge(AppCore& core, wxWebView& webview, const std::string& label) {
  open_script_channel(
      webview, channel_name,
      [weak = core.weak_from_this(), label](std::string text, std::string url) {
        const auto app = weak.lock();
        if (!app) {
          return;
        }
        // The document that posted is the one the window shows now, at `url`; by the time the
        // message is handled it may have been replaced.
        const PageMessage message{std::move(text), std::move(url), app->document_epochs[label]};
        // The message arrives inside the web engine's callback: act after it returns.
        wxTheApp->CallAfter([weak, label, message] {
          if (const auto alive = weak.lock()) {
            run_guarded("a page message", [&] { handle_page_message(*alive, label, message); });
          }
        });
      });
  route_script_dialogs(webview);
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // First, so that it runs before the bridge and before any script of the page.
  WebKitUserScript* guard =
      webkit_user_script_new(window_guard_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), guard);
  webkit_user_script_unref(guard);
  install_next_bridge(core, view, label);
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(on_load_changed),
      new CommitWatch{core.weak_from_this(), label},
      [](gpointer data, GClosure*) { delete static_cast<CommitWatch*>(data); },
      static_cast<GConnectFlags>(0));
}

void handle_page_message(AppCore& core, const std::string& label, const PageMessage& posted) {
  if (core.find_window(label) == nullptr) {
    return;
  }
  const auto epoch = posted.epoch;
  if (const auto now = core.document_epochs.find(label);
      now == core.document_epochs.end() || now->second != epoch) {
    logging::debug(logging::target::root, "dropped a message of a replaced page");
    return;
  }
  const auto message = nlohmann::json::parse(posted.text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("id") ||
      !message["id"].is_number_unsigned() || !message.contains("page") ||
      !message["page"].is_string()) {
    logging::debug(logging::target::root, "ignored a malformed page message");
    return;
  }
  const auto id = message["id"].get<std::uint64_t>();
  const auto page = message["page"].get<std::string>();
  const auto key = message.value("key", nlohmann::json()).is_string()
                       ? message["key"].get<std::string>()
                       : std::string();
  const auto shown = url_origin(posted.page_url);
  // A message is judged by the origin its key was minted for, never by what the window shows
  // when it is handled. Without a key of this window it changes nothing.
  const auto bound = core.invoke_keys.find(key);
  if (!bound || bound->label != label) {
    reply_now(core, label, AskingDocument{epoch, shown}, page, id, false, "invalid invoke key");
    return;
  }
  const AskingDocument asking{epoch, bound->origin};
  // The key's origin holds grants only while it is ours (the runtime's port moves), and only for
  // the document the window showed when the message came. A document of ours that was shown when
  // the port moved keeps its grants until it goes: its key dies with it.
  if (bound->origin != shown ||
      !(bound->outlived_move ||
        origin_granted(granted_origins_now(core, label), posted.page_url))) {
    logging::info(logging::target::root, "refused a call in window {} from {}: not a page of {}",
                  label, shown.empty() ? std::string("an unknown page") : shown, bound->origin);
    reply_now(core, label, asking, page, id, false, "invalid invoke key");
    return;
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    reply_now(core, label, asking, page, id, false, "invalid invoke message");
    return;
  }
  const auto command = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (args.is_null()) {
    args = nlohmann::json::object();
  }

  const std::string page_url = bound->origin + "/";
  if (!core.permission_check || !core.permission_check(command, label, page_url)) {
    reply_now(core, label, asking, page, id, false,
              fmt::format("Command {} not allowed by ACL", command));
    return;
  }

  InvokeRequest request{command, std::move(args), label, core.handle(),
                        Responder(core.weak_from_this(), label, page, id, asking)};
  route_permitted_request(core, request);
}

void route_permitted_request(AppCore& core, InvokeRequest& request) {
  if (run_builtin_command(core, request)) {
    return;
  }
  if (run_plugin_command(core, request)) {
    return;
  }
  if (core.invoke_handler && core.invoke_handler(request)) {
    return;
  }
  request.responder.reject(fmt::format("Command {} not found", request.command));
}

Responder::Responder(std::weak_ptr<AppCore> core, std::string label, std::string page,
                     std::uint64_t id, AskingDocument asking)
    : m_core(std::move(core)),
      m_label(std::move(label)),
      m_page(std::move(page)),
      m_id(id),
      m_asking(std::move(asking)) {}

Responder::Responder(Responder&& other) noexcept
    : m_core(std::move(other.m_core)),
      m_label(std::move(other.m_label)),
      m_page(std::move(other.m_page)),
      m_id(other.m_id),
      m_asking(std::move(other.m_asking)),
      m_replied(std::exchange(other.m_replied, true)) {}

Responder::~Responder() {
  if (!m_replied) {
    send(false, "the request was dropped without a reply");
  }
}

void Responder::resolve(const nlohmann::ordered_json& value) {
  send(true, value);
}

void Responder::reject(const nlohmann::ordered_json& error) {
  send(false, error);
}

void Responder::send(bool ok, const nlohmann::ordered_json& payload) {
  if (m_replied) {
    return;
  }
  m_replied = true;
  const auto core = m_core.lock();
  if (!core) {
    return;
  }
  if (core->reply_sink) {
    core->reply_sink(m_label, m_id, ok, payload);
    return;
  }
  core->handle().post_to_main(
      [weak = m_core, label = m_label, asking = m_asking, page = m_page, id = m_id, ok, payload] {
        if (const auto app = weak.lock()) {
          reply_now(*app, label, asking, page, id, ok, payload);
        }
      });
}

void deliver_page_event(AppCore& core, std::string_view label, std::string_view event,
                        const nlohmann::ordered_json& payload) {
  for (const auto& [window, listeners] : core.page_listeners) {
    if ((!label.empty() && window != label) || listeners.events.count(event) == 0) {
      continue;
    }
    run_in_document(core, window, listeners.document,
                    fmt::format("window.__LOOM_IPC__.__event({}, {});",
                                js_literal(std::string(event)), js_literal(payload)));
  }
}

void rebind_bridge(AppCore& core, wxWebView& webview, const std::string& label, bool keep_shown) {
  install_bridge_scripts(
      static_cast<WebKitWebView*>(webview.GetNativeBackend()),
      core.invoke_keys.rebind_next(label, granted_origins_now(core, label), keep_shown));
}

}  // namespace orrery::framework
