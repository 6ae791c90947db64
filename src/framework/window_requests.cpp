/*
 * Connects a WebKit web view's pages to the application. attach_window_requests injects a script
 * into every frame of each document at its start, inside a separate script world, and listens for
 * messages posted on a named channel. Each message reaches on_report, which turns it into a string
 * and passes it, together with the window's label, to handle_document_report. That function parses
 * the JSON and dispatches on its keys. A press is recorded in the window's gesture state, and a
 * top-level navigation is noted. An open request is honoured only when the gesture state accepts
 * it; otherwise it is counted and logged through log_refused_window.
 */
#include "framework/window_requests.hpp"

#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include <nlohmann/json.hpp>

#include "framework/app_core.hpp"
#include "framework/bridge.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_guard.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"

namespace orrery::framework {
namespace {

// This name is used both as the signal detail and as the registered handler name, so the two
// always match.
constexpr const char* channel_name = "__loomGuard";
// The injected script and its message handler share this world, which keeps them apart from the
// page's own scripts.
constexpr const char* world_name = "orrery-guard";

// One Listener is made for each web view and belongs to the signal connection. The weak pointer
// lets a report that arrives after the core is gone be dropped.
struct Listener {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void on_report(WebKitUserContentManager* /*content*/, WebKitJavascriptResult* result,
               gpointer data) {
  // The string returned is newly allocated and must be freed with g_free, which happens as soon as
  // it has been copied.
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text == nullptr) {
    return;
  }
  std::string report(text);
  g_free(text);
  const auto* listener = static_cast<Listener*>(data);
  // At once, not after the callback: the engine asks about the navigation a press started right
  // after the press's report, and the press must be known by then. Nothing here calls the engine.
  if (const auto core = listener->core.lock()) {
    // Guarded so that an exception from parsing or logging does not unwind into WebKit's signal
    // emission.
    run_guarded("a document report",
                [&] { handle_document_report(*core, listener->label, report); });
  }
}

}  // namespace

void attach_window_requests(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string signal = std::string("script-message-received::") + channel_name;
  // The destroy notifier deletes the Listener when the closure is released, on disconnect or when
  // the content manager goes.
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_report), new Listener{core.weak_from_this(), label},
      [](gpointer data, GClosure*) { delete static_cast<Listener*>(data); },
      static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler_in_world(content, channel_name,
                                                                       world_name);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      window_request_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference to the script, so this one is dropped at once.
  webkit_user_script_unref(script);
}

void handle_document_report(AppCore& core, const std::string& label, const std::string& text) {
  // A report can still arrive for a window that has already been removed; it is then ignored.
  if (core.find_window(label) == nullptr) {
    return;
  }
  // Parsing runs without exceptions: malformed JSON gives a discarded value instead, which is
  // checked next.
  const auto report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object() || !report.contains("doc") ||
      !report["doc"].is_string()) {
    logging::debug(logging::target::root, "ignored a malformed document report");
    return;
  }
  const auto doc = report["doc"].get<std::string>();
  const auto now = UserGestures::Clock::now();
  // A missing or non-string origin becomes an empty string.
  const auto origin = report.value("origin", nlohmann::json()).is_string()
                          ? report["origin"].get<std::string>()
                          : std::string();
  // Keys are checked in the order press, navigate, open, so a report carrying several of them is
  // handled by the first one only.
  if (report.contains("press")) {
    core.gestures[label].document_pressed(doc, origin, now);
    return;
  }
  if (report.contains("navigate")) {
    // Only a string target with "top" exactly equal to true is noted; a missing or non-boolean
    // "top" skips it.
    if (report["navigate"].is_string() && report.value("top", nlohmann::json()) == true) {
      note_top_navigation(*core.find_window(label)->webview(),
                          report["navigate"].get<std::string>(), origin);
    }
    return;
  }
  if (!report.contains("open") || !report["open"].is_string()) {
    logging::debug(logging::target::root, "ignored a malformed document report");
    return;
  }
  // An empty origin or the literal text "null" is shown in the log as "a page".
  const auto who = origin.empty() || origin == "null" ? std::string("a page") : origin;
  // The open goes ahead only when this window's gesture state accepts it for this document at this
  // moment.
  if (!core.gestures[label].take(doc, now)) {
    log_refused_window(core, doc, who, "no click or key press in it asked for it");
    return;
  }
  open_outside(report["open"].get<std::string>());
}

void log_refused_window(AppCore& core, const std::string& source, const std::string& who,
                        const std::string& why) {
  // A line is logged in full when note returns 1, as a count when it returns more, and nothing is
  // logged at 0.
  const auto count = core.refused_windows.note(source, RefusalTally::Clock::now());
  if (count == 1) {
    logging::warn(logging::target::root, "refused a new window from {}: {}", who, why);
  } else if (count > 1) {
    logging::warn(logging::target::root, "refused {} more new windows from {} since the last line",
                  count, who);
  }
}

}  // namespace orrery::framework
