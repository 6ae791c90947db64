#include "framework/page_boundary/page_guard.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/engine_roads.hpp"
#include "framework/page_boundary/link_policy.hpp"
#include "framework/page_boundary/navigation_road.hpp"
#include "framework/page_boundary/top_navigation_filter.hpp"
#include "framework/page_boundary/window_requests.hpp"
#include "framework/page_origin.hpp"
#include "framework/tasks.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"
#include "platform/opener.hpp"

namespace orrery::framework {
namespace {

// Loads whose engine never asked (cancelled before it did) are forgotten after this many more.
constexpr std::size_t kept_shell_loads = 8;

struct TopNavigation {
  std::string url;
  std::string origin;
  UserGestures::Clock::time_point at;
};
constexpr std::size_t kept_top_navigations = 8;

struct PageContext {
  PageContext(std::weak_ptr<AppCore> app, std::string window, WebKitWebView* view)
      : core(std::move(app)), label(std::move(window)), filter(view) {}

  std::weak_ptr<AppCore> core;
  std::string label;
  TopNavigationFilter filter;
  // The origin of the shell's last web address in this window: its own choice, granted or not.
  std::string shell_origin;
  // The shell's own loads under way, each as it was asked for and as the engine writes it; the
  // first navigation to one of them goes through once. A later load does not cancel an earlier
  // one's pass: the engine may still ask about it, and is refused then only when the shell asked
  // for another page after it (`take_replaced_shell_load`).
  std::deque<std::pair<std::string, std::string>> shell_loads;
  // The last navigation a click or key press started, and the origin of the document that asked
  // for it, as the engine's request names it (empty when the page sends no referrer).
  std::string pressed_target;
  std::string pressed_by;
  // Where the last redirect pointed: a load the rules stop there is named by its first address.
  std::string redirect_target;
  // The last of the shell's own loads that went through, as the engine wrote it.
  std::string shell_passed;
  // Where the top document's own links and forms set its frame off to, and when: the asker of a
  // navigation that carries no referrer (see note_top_navigation).
  std::deque<TopNavigation> top_navigations;
  // The last document the top frame committed that was ours: the shell's own load or a page of
  // the window's origins. Reloads go there.
  std::string own_page;

  // Whether a load in `shell_loads` is of `url`, in either form.
  static auto load_of(const std::string& url) {
    return [&url](const auto& load) { return load.first == url || load.second == url; };
  }

  // The shell is about to load `url` itself.
  void expect_shell_load(const std::string& url) {
    shell_loads.emplace_back(url, url);
    if (shell_loads.size() > kept_shell_loads) {
      shell_loads.pop_front();
    }
  }

  bool take_shell_load(const std::string& url) {
    const auto found = std::find_if(shell_loads.begin(), shell_loads.end(), load_of(url));
    if (found == shell_loads.end()) {
      return false;
    }
    shell_loads.erase(found);
    shell_passed = url;
    return true;
  }

  // Whether `url` is a load the shell has since replaced with a load of another page, and if so
  // forgets it. The window is to show the later page; the engine may still come to the earlier
  // load only now (a new window's blank page, after the page asked for next) and would then
  // cancel the later one.
  bool take_replaced_shell_load(const std::string& url) {
    // Asked for again since (after another page's load that was then cancelled): still wanted.
    const auto last_ask = std::find_if(shell_loads.rbegin(), shell_loads.rend(), load_of(url));
    if (last_ask == shell_loads.rend() || last_ask == shell_loads.rbegin()) {
      return false;
    }
    std::erase_if(shell_loads, load_of(url));
    return true;
  }

  // Whether `url` is the shell's own load, under way or let through last.
  bool is_shell_load(const std::string& url) const {
    return url == shell_passed || std::any_of(shell_loads.begin(), shell_loads.end(), load_of(url));
  }

  // Where the window's top frame may go.
  std::vector<std::string> allowed_origins() const {
    const auto app = core.lock();
    auto origins = app ? granted_origins_now(*app, label) : std::vector<std::string>{};
    if (!shell_origin.empty()) {
      origins.push_back(shell_origin);
    }
    return origins;
  }
};

using HeldDecision = std::shared_ptr<WebKitPolicyDecision>;

HeldDecision hold(WebKitPolicyDecision* decision) {
  g_object_ref(decision);
  return {decision, [](WebKitPolicyDecision* held) { g_object_unref(held); }};
}

// The engine's code for a load its content rules stopped; its headers give it no name.
constexpr gint blocked_by_rules = 104;

constexpr const char* guard_data = "orrery-page-guard";

// Hands `url` to the system browser when a fresh press in the document that asked for it is left
// to use, and logs it otherwise: a page cannot open the browser on its own, nor keep doing so
// after one press. `first` is the address the document asked for, which redirects led to `url`.
void open_if_pressed(PageContext& guarded, const std::string& url, const std::string& first);

// What the log may name of a refused address: its origin, or its scheme when it has no host.
std::string address_kind(const std::string& url) {
  if (auto origin = url_origin(url); !origin.empty()) {
    return origin;
  }
  return url.substr(0, url.find(':') == std::string::npos ? 0 : url.find(':') + 1);
}

// Logs that the window was kept on its pages: once for each kind of address, then repeats as one
// line with their count, at most once a minute.
void log_kept(const PageContext& guarded, const std::string& kind) {
  const auto core = guarded.core.lock();
  if (!core) {
    return;
  }
  const auto count =
      core->refusals.note("kept " + guarded.label + " " + kind, RefusalTally::Clock::now());
  if (count == 1) {
    logging::info(logging::target::root, "kept the window {} from leaving its pages for {}",
                  guarded.label, kind);
  } else if (count > 1) {
    logging::info(logging::target::root,
                  "kept the window {} from leaving its pages for {} {} more times since the last "
                  "line",
                  guarded.label, kind, count);
  }
}

// The origin of the document that asked for a navigation: the engine names no frame, but its
// request carries the asking document's address as its referrer, which no other document can
// write. A page that sends none names no one.
std::string requester_origin(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer =
      headers == nullptr ? nullptr : soup_message_headers_get_one(headers, "Referer");
  return referrer == nullptr ? std::string() : url_origin(referrer);
}

bool is_web_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

bool is_mail_link(std::string_view url) {
  return url.size() > 7 && (url.substr(0, 7) == "mailto:" || url.substr(0, 7) == "MAILTO:");
}

gboolean on_press(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  const auto* guarded = static_cast<PageContext*>(data);
  if (const auto core = guarded->core.lock()) {
    core->gestures[guarded->label].pressed(UserGestures::Clock::now());
  }
  return FALSE;
}

// Runs after the toolkit's own handler, which lets navigations it does not veto go on.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* guarded = static_cast<PageContext*>(data);
  gboolean handled = FALSE;
  run_guarded("the navigation guard", [&] {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string url(
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      // A redirect goes on with the press of the load it redirects (see on_load_failed).
      if (webkit_navigation_action_is_user_gesture(action) &&
          !webkit_navigation_action_is_redirect(action)) {
        guarded->pressed_target = url;
        guarded->pressed_by = requester_origin(webkit_navigation_action_get_request(action));
      }
      if (webkit_navigation_action_is_redirect(action)) {
        guarded->redirect_target = url;
      }
      const auto road = navigation_road(url);
      // A blank page, an unknown scheme or a source view would wipe the window's page; only the
      // shell loads one. The engine does not say which frame a navigation is for, so frames are
      // held to it too: their first document is blank already and still tells its page that it
      // loaded.
      if (road == NavigationRoad::shell_only) {
        if (guarded->take_replaced_shell_load(url)) {
          webkit_policy_decision_ignore(decision);
          handled = TRUE;
          logging::debug(logging::target::root, "the window {} goes on to the shell's later page",
                         guarded->label);
          return;
        }
        if (!guarded->take_shell_load(url)) {
          webkit_policy_decision_ignore(decision);
          handled = TRUE;
          log_kept(*guarded, address_kind(url));
        }
        return;
      }
      // A srcdoc document the window was sent back from stays in its history, where any frame
      // could send the top frame again, without a press. The engine names no frame, so a frame's
      // own srcdoc document is not gone back to either: the frame keeps the one it shows.
      if (road == NavigationRoad::frame_document &&
          webkit_navigation_action_get_navigation_type(action) ==
              WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        webkit_policy_decision_ignore(decision);
        handled = TRUE;
        logging::debug(logging::target::root, "kept the window {} from going back to {}",
                       guarded->label, url);
        return;
      }
      // A web address may be for the top frame, so it goes on only once the rules that stop a
      // top-level document of another origin, before its request leaves, are in place.
      if (road == NavigationRoad::web) {
        const auto held = hold(decision);
        if (!guarded->filter.require(guarded->allowed_origins(),
                                     [held] { webkit_policy_decision_use(held.get()); })) {
          handled = TRUE;
        }
        return;
      }
      if (!is_mail_link(url)) {
        return;
      }
      // A mail link a press in its own document opened was handed over by the document
      // itself (see attach_window_requests); this road names no document, so it opens nothing.
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
      logging::info(logging::target::root, "did not open a mail address the window {} went to",
                    guarded->label);
      return;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return;
    }
    // The address the document would have, after every redirect.
    const std::string url(
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    if (guarded->take_shell_load(url) || origin_granted(guarded->allowed_origins(), url)) {
      return;
    }
    webkit_policy_decision_ignore(decision);
    handled = TRUE;
    log_kept(*guarded, address_kind(url));
    if (is_web_address(url)) {
      open_if_pressed(*guarded, url, url);
    }
  });
  return handled;
}

// Whether the engine answers a failed load with its error page: all but loads cancelled or
// replaced.
bool shows_error_page(const GError* error) {
  return !(error->domain == WEBKIT_NETWORK_ERROR &&
           error->code == WEBKIT_NETWORK_ERROR_CANCELLED) &&
         !(error->domain == WEBKIT_POLICY_ERROR &&
           error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// The window's own last page as it is reached now: a page of the runtime whose port moved since,
// at the runtime's address now.
std::string own_page_now(const AppCore& core, const PageContext& guarded) {
  if (guarded.own_page.empty() || !core.granted_origins) {
    return guarded.own_page;
  }
  return address_after_move(core.granted_origins(guarded.label), core.remote_port,
                            guarded.own_page);
}

// Takes window `label` back to the page it just left for one that is not its own: back in its
// history when that page is the one it left and still of its origins (the engine then shows it as
// it was, state and all, when it kept it), else a fresh load of it.
void return_to_own_page(AppCore& core, const std::string& label) {
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr) {
    return;
  }
  auto* view = static_cast<WebKitWebView*>(frame->webview()->GetNativeBackend());
  auto* guarded = static_cast<PageContext*>(g_object_get_data(G_OBJECT(view), guard_data));
  if (guarded == nullptr) {
    return;
  }
  WebKitBackForwardListItem* back =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
  const char* back_uri = back == nullptr ? nullptr : webkit_back_forward_list_item_get_uri(back);
  if (back_uri != nullptr && back_uri == guarded->own_page &&
      own_page_now(core, *guarded) == guarded->own_page) {
    // The shell's own page (the failure page) is of no origin of the window's.
    if (!origin_granted(guarded->allowed_origins(), guarded->own_page)) {
      guarded->expect_shell_load(guarded->own_page);
    }
    webkit_web_view_go_back(view);
    return;
  }
  reload_own_page(core, *frame->webview());
}

// A top-level document that is neither the shell's own nor of the window's origins: only
// about:srcdoc gets here, the one document the engine shows in a frame and in the top frame
// alike, without a request, and without saying which at the navigation (nor can the load be
// stopped once it started). The window returns to the page it left at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) {
    return;
  }
  auto* guarded = static_cast<PageContext*>(data);
  run_guarded("the navigation guard", [&] {
    const gchar* uri = webkit_web_view_get_uri(view);
    const std::string url(uri == nullptr ? "" : uri);
    const bool own = guarded->is_shell_load(url) || origin_granted(guarded->allowed_origins(), url);
    guarded->shell_passed.clear();
    if (own) {
      guarded->own_page = url;
      return;
    }
    log_kept(*guarded, address_kind(url));
    const auto core = guarded->core.lock();
    if (!core || guarded->own_page.empty()) {
      return;
    }
    // Not inside the engine's callback.
    core->handle().post_to_main([weak = guarded->core, label = guarded->label] {
      if (const auto app = weak.lock()) {
        return_to_own_page(*app, label);
      }
    });
  });
}

// The main frame's load stopped by the rules: the window keeps its page, and no error page
// replaces it. Any other failed load of a page's keeps it too.
gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri,
                        GError* error, gpointer data) {
  auto* guarded = static_cast<PageContext*>(data);
  gboolean handled = FALSE;
  run_guarded("the navigation guard", [&] {
    if (error == nullptr || uri == nullptr) {
      return;
    }
    const std::string url(uri);
    if (error->domain != WEBKIT_POLICY_ERROR || error->code != blocked_by_rules) {
      // Only the shell's own load may end on the engine's error page: a page's failed load
      // leaves the window on the page it shows.
      if (!guarded->is_shell_load(url)) {
        handled = TRUE;
        if (shows_error_page(error)) {
          logging::info(logging::target::root, "the window {} keeps its page: {} failed: {}",
                        guarded->label, address_kind(url), error->message);
        }
      }
      return;
    }
    handled = TRUE;
    // After a redirect the engine names the first address (a page of the window's, such as a
    // sign-in start of the runtime's), where the redirect was sent from.
    const bool redirected = origin_granted(guarded->allowed_origins(), url);
    const std::string stopped = redirected ? guarded->redirect_target : url;
    log_kept(*guarded, address_kind(stopped));
    if (!is_web_address(stopped)) {
      return;
    }
    // The press that set off the load at its first address goes on with it to where it led.
    open_if_pressed(*guarded, stopped, url);
  });
  return handled;
}

// The origin whose top document told lately that it sets its frame off to `url`; forgets it.
std::string take_top_navigation(PageContext& guarded, const std::string& url) {
  const auto now = UserGestures::Clock::now();
  std::erase_if(guarded.top_navigations,
                [&](const TopNavigation& seen) { return now - seen.at > UserGestures::lifetime; });
  const auto found = std::find_if(guarded.top_navigations.rbegin(), guarded.top_navigations.rend(),
                                  [&](const TopNavigation& seen) { return seen.url == url; });
  if (found == guarded.top_navigations.rend()) {
    return {};
  }
  auto origin = found->origin;
  guarded.top_navigations.erase(std::next(found).base());
  return origin;
}

void open_if_pressed(PageContext& guarded, const std::string& url, const std::string& first) {
  // Another address stopped meanwhile leaves the pressed one its press.
  const bool asked = guarded.pressed_target == first;
  std::string by = asked ? guarded.pressed_by : std::string();
  // A page that sends no referrer is named by its top document, whose link or form it was.
  if (asked && by.empty()) {
    by = take_top_navigation(guarded, first);
  }
  if (asked) {
    guarded.pressed_target.clear();
    guarded.pressed_by.clear();
  }
  const auto core = guarded.core.lock();
  if (asked && core &&
      core->gestures[guarded.label].take_for_origin(by, UserGestures::Clock::now())) {
    open_outside(url);
    return;
  }
  logging::info(
      logging::target::root,
      "did not open {} in the browser: no click or key press in the page that asked for it",
      address_kind(url));
}

// The toolkit would answer a window request with this very view; no view is ever given. (Script
// windows opened on a click never get here: pages are kept from opening them, see the bridge.)
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  const auto* guarded = static_cast<PageContext*>(data);
  run_guarded("the new-window handler", [&] {
    const auto* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (const auto core = guarded->core.lock()) {
      request_new_window(*core, guarded->label, uri == nullptr ? "" : uri);
    }
  });
  return nullptr;
}

}  // namespace

void open_outside(const std::string& url) {
  if (!is_external_link(url)) {
    logging::warn(logging::target::root, "refused a link: only http, https and mailto links open");
    return;
  }
  // Waited for off the main thread; a failure only reaches the log.
  tasks().post_blocking([url] {
    if (auto opened = platform::open_with_default_program(url); !opened) {
      logging::warn(logging::target::root, "could not open a link: {}", opened.error());
    }
  });
}

void request_new_window(AppCore& core, const std::string& label, const std::string& url) {
  log_refused_window(core, "engine " + label, "the engine in window " + label,
                     fmt::format("it names no document ({})", address_kind(url)));
}

void attach_page_guard(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // The view owns the guard's state; its signals only borrow it.
  auto* guarded = new PageContext(core.weak_from_this(), label, view);
  g_object_set_data_full(G_OBJECT(view), guard_data, guarded,
                         [](gpointer data) { delete static_cast<PageContext*>(data); });
  // The toolkit's own first load, made as it created the view (of no address, which the engine
  // makes a blank page), is the window's blank first page: the shell's own, replaced by the page
  // the window is made for.
  const gchar* first = webkit_web_view_get_uri(view);
  guarded->expect_shell_load(first != nullptr && *first != '\0' ? first : "about:blank");
  // Made now, the rules are usually in place before the window's first web address.
  (void)guarded->filter.require(guarded->allowed_origins(), nullptr);
  attach_window_requests(core, webview, label);
  attach_context_menu(webview);
  attach_downloads(core, webview, label);
  attach_drops(core, webview, label);
  attach_native_dialogs(core, webview, label);
  attach_permissions(core, webview, label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guarded);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), guarded);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), guarded);
  for (const char* signal : {"button-press-event", "key-press-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(on_press), guarded);
  }
  // Ours is the only answer to a window request: the toolkit's would hand the engine this view.
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_ID,
                                       g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                       nullptr, nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), guarded);
  // Links with a target: the toolkit's policy handler turns them into this event.
  webview.Bind(wxEVT_WEBVIEW_NEWWINDOW,
               [weak = core.weak_from_this(), label](wxWebViewEvent& event) {
                 run_guarded("the new-window handler", [&] {
                   if (const auto app = weak.lock()) {
                     request_new_window(*app, label, std::string(event.GetURL().utf8_str()));
                   }
                 });
               });
}

void note_top_navigation(wxWebView& webview, const std::string& url, const std::string& origin) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  auto* guarded = static_cast<PageContext*>(g_object_get_data(G_OBJECT(view), guard_data));
  if (guarded == nullptr || origin.empty() || origin == "null") {
    return;
  }
  guarded->top_navigations.push_back({url, origin, UserGestures::Clock::now()});
  if (guarded->top_navigations.size() > kept_top_navigations) {
    guarded->top_navigations.pop_front();
  }
}

void load_as_shell(wxWebView& webview, const std::string& url) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  auto* guarded = static_cast<PageContext*>(g_object_get_data(G_OBJECT(view), guard_data));
  if (guarded == nullptr) {
    webview.LoadURL(wxString::FromUTF8(url));
    return;
  }
  if (is_web_address(url)) {
    guarded->shell_origin = url_origin(url);
  }
  guarded->expect_shell_load(url);
  auto& loads = guarded->shell_loads;
  webview.LoadURL(wxString::FromUTF8(url));
  // The engine may write the address differently (case, escapes); both forms pass.
  if (const gchar* written = webkit_web_view_get_uri(view); written != nullptr && !loads.empty()) {
    loads.back().second = written;
  }
}

void reload_own_page(AppCore& core, wxWebView& webview) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  const auto* guarded = static_cast<PageContext*>(g_object_get_data(G_OBJECT(view), guard_data));
  const std::string target = guarded == nullptr ? std::string(webview.GetCurrentURL().utf8_str())
                                                : own_page_now(core, *guarded);
  if (target.empty()) {
    return;
  }
  load_as_shell(webview, target);
}

}  // namespace orrery::framework
