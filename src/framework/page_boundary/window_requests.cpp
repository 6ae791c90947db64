/*
 * Hears the reports that the shell's script posts about each document and acts on them. The script
 * is injected into every frame of a window's view, in a separate script world.
 * attach_window_requests registers the message channel and the script, and each message reaches
 * on_report, which hands its text to handle_document_report at once. A press report is credited to
 * that document in the window's UserGestures, and a refusal goes to the refusal log. A top-level
 * navigation is passed on, and an open request goes to the system opener only when take finds an
 * unused press for that same document.
 */
#include "framework/page_boundary/window_requests.hpp"

#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include <nlohmann/json.hpp>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/page_guard.hpp"
#include "framework/page_boundary/page_scripts.hpp"
#include "framework/page_boundary/refusal_log.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"

namespace orrery::framework {
namespace {

// What the page scripts refused in a document, by the kind they report.
std::string_view refused_road(std::string_view kind) {
  // Each kind maps to the phrase the refusal log prints; the three script boxes share one phrase.
  if (kind == "alert" || kind == "confirm" || kind == "prompt") {
    return "a script box";
  }
  if (kind == "print") {
    return "the print dialog";
  }
  if (kind == "clipboard") {
    return "the clipboard";
  }
  if (kind == "history") {
    return "a move through the window's history";
  }
  if (kind == "focus" || kind == "frame-focus") {
    return "taking the focus from the window's page";
  }
  // An unknown kind gives an empty phrase, and handle_document_report then logs nothing for it, so
  // a page's own kind strings never reach the log.
  return {};
}

// Data for one connection: the application is held weakly so a report arriving after it is gone is
// dropped, and the label names the window the reports belong to.
struct Listener {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void on_report(WebKitUserContentManager* /*content*/, WebKitJavascriptResult* result,
               gpointer data) {
  // The message value is converted to a newly allocated string, copied and freed at once; a null
  // result drops the report.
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
    run_guarded("a document report",
                [&] { handle_document_report(*core, listener->label, report); });
  }
}

}  // namespace

void attach_window_requests(AppCore& core, wxWebView& webview, const std::string& label) {
  // The native backend of this webview is the underlying WebKitWebView.
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Detailed signal name: only messages posted to guard_channel reach on_report.
  const std::string signal = std::string("script-message-received::") + guard_channel;
  // The Listener is allocated once per connection and deleted by the destroy notify when the
  // handler is disconnected, so on_report can read it for as long as it can be called.
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_report), new Listener{core.weak_from_this(), label},
      [](gpointer data, GClosure*) { delete static_cast<Listener*>(data); },
      static_cast<GConnectFlags>(0));
  // Registered in guard_world, the channel is reachable only from scripts of that world, not from
  // the page's own scripts.
  webkit_user_content_manager_register_script_message_handler_in_world(content, guard_channel,
                                                                       guard_world);
  // Injected at document start in every frame, so each document's script is in place before the
  // page's own scripts run; the manager keeps its own reference, which is why the local one is
  // released.
  WebKitUserScript* script = webkit_user_script_new_for_world(
      window_request_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, guard_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void handle_document_report(AppCore& core, const std::string& label, const std::string& text) {
  // A report for a window that no longer exists is dropped before parsing.
  if (core.find_window(label) == nullptr) {
    return;
  }
  // Parsing without exceptions: malformed text yields a discarded value instead of throwing.
  const auto report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object() || !report.contains("doc") ||
      !report["doc"].is_string()) {
    logging::debug(logging::target::root, "ignored a malformed document report");
    return;
  }
  const auto doc = report["doc"].get<std::string>();
  const auto now = UserGestures::Clock::now();
  // A missing or non-string origin becomes empty; who then reads "a page", as for the opaque
  // origin "null".
  const auto origin = report.value("origin", nlohmann::json()).is_string()
                          ? report["origin"].get<std::string>()
                          : std::string();
  const auto who = origin.empty() || origin == "null" ? std::string("a page") : origin;
  // The keys are tried in a fixed order and the first found decides: {"doc":"d1","press":1} only
  // credits d1 with a press.
  if (report.contains("press")) {
    core.gestures[label].document_pressed(doc, origin, now);
    return;
  }
  if (report.contains("refused")) {
    const auto kind = report["refused"].is_string() ? report["refused"].get<std::string>() : "";
    // The top document reports a frame that took its focus by another road.
    if (const auto road = refused_road(kind); !road.empty()) {
      // The key given to log_refusal is the document followed by the kind, so repeats of one kind
      // in one document share one key while other kinds and documents count apart.
      log_refusal(core, doc + kind, road, kind == "frame-focus" ? "a frame in " + who : who);
    }
    return;
  }
  if (report.contains("navigate")) {
    // Only a string target with "top" exactly true is passed on; a frame's navigation is ignored
    // here.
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
  // take uses up the press, so one press opens at most one link: a second open from the same
  // document after that press is refused.
  if (!core.gestures[label].take(doc, now)) {
    log_refused_window(core, doc, who, "no click or key press in it asked for it");
    return;
  }
  open_outside(report["open"].get<std::string>());
}

void log_refused_window(AppCore& core, const std::string& source, const std::string& who,
                        const std::string& why) {
  // note returns how many times this source has been noted: the first gets a full line with the
  // reason, a count above one gets a summary line, and zero logs nothing.
  const auto count = core.refusals.note(source, RefusalTally::Clock::now());
  if (count == 1) {
    logging::warn(logging::target::root, "refused a new window from {}: {}", who, why);
  } else if (count > 1) {
    logging::warn(logging::target::root, "refused {} more new windows from {} since the last line",
                  count, who);
  }
}

}  // namespace orrery::framework
