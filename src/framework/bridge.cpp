#include "framework/bridge.hpp"

#include <sodium.h>

#include <wx/app.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/builtin_commands.hpp"
#include "framework/invoke.hpp"
#include "framework/last_guard.hpp"
#include "framework/link_policy.hpp"
#include "framework/page_guard.hpp"
#include "framework/script_channel.hpp"
#include "framework/script_dialogs.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"
#include "platform/opener.hpp"

namespace orrery::framework {
namespace {

constexpr const char* channel_name = "__loomIpc";

bool keys_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void reply_now(AppCore& core, const std::string& label, const std::string& page, std::uint64_t id,
               bool ok, const nlohmann::ordered_json& payload) {
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr) {
    return;
  }
  const auto script =
      fmt::format("window.__LOOM_IPC__ && window.__LOOM_IPC__.__resolve({}, {}, {}, {});",
                  js_literal(page), id, ok ? "true" : "false", js_literal(payload));
  frame->evaluate(script);
}

// A page's window.open or a link with a target: handed to the system opener when allowed.
void open_for_page(AppCore& core, const std::string& label, const std::string& page,
                   std::uint64_t id, const std::string& url) {
  if (!is_external_link(url)) {
    reply_now(core, label, page, id, false, "only http, https and mailto links can be opened");
    return;
  }
  if (auto opened = platform::open_with_default_program(url); !opened) {
    reply_now(core, label, page, id, false, opened.error());
    return;
  }
  reply_now(core, label, page, id, true, nullptr);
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

std::string make_invoke_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string js_literal(const nlohmann::ordered_json& value) {
  // ASCII-only JSON is valid JavaScript everywhere, line separators included.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void attach_bridge(AppCore& core, wxWebView& webview, const std::string& label) {
  open_script_channel(
      webview, channel_name, [weak = core.weak_from_this(), label](std::string text) {
        // The message arrives inside the web engine's callback: act after it
        // returns.
        wxTheApp->CallAfter([weak, label, text = std::move(text)] {
          if (const auto app = weak.lock()) {
            run_guarded("a page message", [&] { handle_page_message(*app, label, text); });
          }
        });
      });
  route_script_dialogs(webview);
  // The page API and the invoke key stay out of iframes: a framed page of another origin would
  // otherwise speak with the top page's address.
  add_top_frame_script(webview, bridge_script(core.invoke_key));
}

void handle_page_message(AppCore& core, const std::string& label, const std::string& text) {
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr) {
    return;
  }
  const auto message = nlohmann::json::parse(text, nullptr, false);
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
  // A message without the key changes nothing, the window's subscriptions included.
  if (!keys_equal(key, core.invoke_key)) {
    reply_now(core, label, page, id, false, "invalid invoke key");
    return;
  }
  auto& listeners = core.page_listeners[label];
  if (listeners.page != page) {
    // Another document now talks in this window: the old one's subscriptions are gone.
    listeners = PageListeners{page, {}};
  }
  if (message.contains("open")) {
    if (!message["open"].is_string()) {
      reply_now(core, label, page, id, false, "invalid invoke message");
      return;
    }
    open_for_page(core, label, page, id, message["open"].get<std::string>());
    return;
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    reply_now(core, label, page, id, false, "invalid invoke message");
    return;
  }
  const auto command = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (args.is_null()) {
    args = nlohmann::json::object();
  }

  // The origin comes from the web view itself, never from the message.
  const std::string page_url(frame->webview()->GetCurrentURL().utf8_str());
  if (!core.permission_check || !core.permission_check(command, label, page_url)) {
    reply_now(core, label, page, id, false, fmt::format("Command {} not allowed by ACL", command));
    return;
  }

  InvokeRequest request{command, std::move(args), label, core.handle(),
                        Responder(core.weak_from_this(), label, page, id)};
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
                     std::uint64_t id)
    : m_core(std::move(core)), m_label(std::move(label)), m_page(std::move(page)), m_id(id) {}

Responder::Responder(Responder&& other) noexcept
    : m_core(std::move(other.m_core)),
      m_label(std::move(other.m_label)),
      m_page(std::move(other.m_page)),
      m_id(other.m_id),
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
      [weak = m_core, label = m_label, page = m_page, id = m_id, ok, payload] {
        if (const auto app = weak.lock()) {
          reply_now(*app, label, page, id, ok, payload);
        }
      });
}

void deliver_page_event(AppCore& core, std::string_view label, std::string_view event,
                        const nlohmann::ordered_json& payload) {
  for (const auto& [window, listeners] : core.page_listeners) {
    if ((!label.empty() && window != label) || listeners.events.count(event) == 0) {
      continue;
    }
    if (WebViewFrame* frame = core.find_window(window)) {
      const auto script = fmt::format("window.__LOOM_IPC__ && window.__LOOM_IPC__.__event({}, {});",
                                      js_literal(std::string(event)), js_literal(payload));
      frame->evaluate(script);
    }
  }
}

}  // namespace orrery::framework
