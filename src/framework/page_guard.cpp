/*
 * Guards one window's web view through GTK signals. Button and key presses are recorded in the
 * window's UserGestures, navigation and response policy decisions are checked, and the engine's
 * requests for new windows are answered without a view. Each connection gets its own PageContext
 * on the heap, freed by that connection's destroy notify, and holds the application weakly so
 * callbacks after it is gone do nothing. Mail links and top-level documents outside the window's
 * granted origins are cancelled. Links leave for the system opener only through open_outside,
 * which accepts only what is_external_link allows.
 */
#include "framework/page_guard.hpp"

#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/link_policy.hpp"
#include "framework/page_origin.hpp"
#include "logging.hpp"
#include "platform/opener.hpp"

namespace orrery::framework {
namespace {

// Data for one signal connection; each connection gets its own copy because each destroy notify
// deletes its own.
struct PageContext {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void open_outside(const std::string& url) {
  // Checked here as well, so no other scheme reaches the system opener, whichever road the link
  // took.
  if (!is_external_link(url)) {
    logging::warn(logging::target::root, "refused a link: only http, https and mailto links open");
    return;
  }
  // A failed launch is logged with the opener's error and not retried.
  if (auto opened = platform::open_with_default_program(url); !opened) {
    logging::warn(logging::target::root, "could not open a link: {}", opened.error());
  }
}

bool is_mail_link(std::string_view url) {
  // Exactly these two spellings match, and the length check needs at least one character after the
  // colon: "mailto:" alone is not a mail link.
  return url.size() > 7 && (url.substr(0, 7) == "mailto:" || url.substr(0, 7) == "MAILTO:");
}

gboolean on_press(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  const auto* guarded = static_cast<PageContext*>(data);
  if (const auto core = guarded->core.lock()) {
    // The press is recorded before the view handles it; returning FALSE lets GTK pass the event on
    // to the page.
    core->gestures[guarded->label].pressed(UserGestures::Clock::now());
  }
  return FALSE;
}

// Runs after the toolkit's own handler, which lets navigations it does not veto go on.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* guarded = static_cast<PageContext*>(data);
  // handled stays FALSE unless this handler decides, so undecided decisions go on to the next
  // handler.
  gboolean handled = FALSE;
  run_guarded("the navigation guard", [&] {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url(
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      // Only mail links are handled at navigation time; every other address waits for the response
      // decision, where the final address after redirects is known.
      if (!is_mail_link(url)) {
        return;
      }
      // A mail link is always cancelled in the view, whether or not it is then opened outside.
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
      const auto core = guarded->core.lock();
      // Both the engine's own gesture flag and an unused press recorded for the window are needed.
      if (core && webkit_navigation_action_is_user_gesture(action) &&
          core->gestures[guarded->label].take(UserGestures::Clock::now())) {
        open_outside(url);
      }
      return;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Subresources and frame documents pass unchecked; only the main frame's document is checked.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return;
    }
    // The address the document would have, after every redirect.
    const std::string url(
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    const auto core = guarded->core.lock();
    // about:blank always passes; with the application gone, nothing else does.
    if (url == "about:blank" || (core && page_granted(*core, guarded->label, url))) {
      return;
    }
    webkit_policy_decision_ignore(decision);
    handled = TRUE;
    // Only the origin of the refused address is logged, not the full address.
    logging::info(logging::target::root, "kept the window {} from leaving its pages for {}",
                  guarded->label, url_origin(url));
    // Only web addresses are handed to the opener; any other scheme is just cancelled and logged.
    if (url.starts_with("http://") || url.starts_with("https://")) {
      open_outside(url);
    }
  });
  return handled;
}

// The toolkit would answer a window request with this very view; no view is ever given. (Script
// windows opened on a click never get here: pages are kept from window.open, see the bridge.)
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  // Returning null tells the engine no view was made, so the request ends here; request_new_window
  // decides whether the link opens outside.
  const auto* guarded = static_cast<PageContext*>(data);
  run_guarded("the new-window handler", [&] {
    // A request without an address is passed on as an empty string.
    const auto* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (const auto core = guarded->core.lock()) {
      request_new_window(*core, guarded->label, uri == nullptr ? "" : uri);
    }
  });
  return nullptr;
}

}  // namespace

void request_new_window(AppCore& core, const std::string& label, const std::string& url) {
  // The press is used up before the link is checked, so a link open_outside refuses still spends
  // it.
  if (!core.gestures[label].take(UserGestures::Clock::now())) {
    logging::warn(logging::target::root,
                  "refused a new window: no click or key press asked for it");
    return;
  }
  open_outside(url);
}

void attach_page_guard(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // One destroy notify serves every connection; each call deletes the context given with its own
  // connection.
  const auto destroy = [](gpointer data, GClosure*) { delete static_cast<PageContext*>(data); };
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                        new PageContext{core.weak_from_this(), label}, destroy,
                        static_cast<GConnectFlags>(0));
  // Ours is the only answer to a window request: the toolkit's would hand the engine this view.
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_ID,
                                       g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                       nullptr, nullptr);
  // Connected after every create handler was removed, so this is the only handler left to answer
  // the request.
  g_signal_connect_data(view, "create", G_CALLBACK(on_create),
                        new PageContext{core.weak_from_this(), label}, destroy,
                        static_cast<GConnectFlags>(0));
  // Both mouse buttons and keys count as presses; each signal gets its own context.
  for (const char* signal : {"button-press-event", "key-press-event"}) {
    g_signal_connect_data(view, signal, G_CALLBACK(on_press),
                          new PageContext{core.weak_from_this(), label}, destroy,
                          static_cast<GConnectFlags>(0));
  }
  // Links with a target: the toolkit's policy handler turns them into this event.
  webview.Bind(wxEVT_WEBVIEW_NEWWINDOW,
               [weak = core.weak_from_this(), label](wxWebViewEvent& event) {
                 // The lambda holds the application weakly, so an event after it is gone does
                 // nothing.
                 run_guarded("the new-window handler", [&] {
                   if (const auto app = weak.lock()) {
                     request_new_window(*app, label, std::string(event.GetURL().utf8_str()));
                   }
                 });
               });
}

}  // namespace orrery::framework
