#include "framework/page_boundary/engine_roads.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/road_watch.hpp"

namespace orrery::framework {
namespace {

void refuse(const RoadWatch& watch, std::string_view road) {
  watch.refuse("permission", road, "a page");
}

// What a request asks for, as the log names it.
std::string asked_for(WebKitPermissionRequest* request) {
  std::string name(G_OBJECT_TYPE_NAME(request));
  // "WebKitGeolocationPermissionRequest" -> "Geolocation".
  constexpr std::string_view prefix = "WebKit";
  constexpr std::string_view suffix = "PermissionRequest";
  if (name.starts_with(prefix)) {
    name.erase(0, prefix.size());
  }
  if (name.ends_with(suffix)) {
    name.erase(name.size() - suffix.size());
  }
  return name;
}

// Answered at once: a request left unanswered falls to the engine's defaults.
gboolean on_permission_request(WebKitWebView* /*view*/, WebKitPermissionRequest* request,
                               gpointer data) {
  run_guarded("the permission guard", [&] {
    refuse(*static_cast<RoadWatch*>(data), fmt::format("a permission ({})", asked_for(request)));
  });
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_permission_query(WebKitWebView* /*view*/, WebKitPermissionStateQuery* query,
                             gpointer /*data*/) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

// The shell's pages show notifications through the bridge; the engine's own are no page's.
gboolean on_show_notification(WebKitWebView* /*view*/, WebKitNotification* notification,
                              gpointer data) {
  run_guarded("the notification guard",
              [&] { refuse(*static_cast<RoadWatch*>(data), "a notification"); });
  webkit_notification_close(notification);
  return TRUE;
}

// The window's own full screen is the menu's (F11); an element's would cover it.
gboolean on_enter_fullscreen(WebKitWebView* /*view*/, gpointer data) {
  run_guarded("the full-screen guard",
              [&] { refuse(*static_cast<RoadWatch*>(data), "full screen"); });
  return TRUE;
}

// Only the shell closes its windows.
void on_close(WebKitWebView* /*view*/, gpointer data) {
  run_guarded("the close guard",
              [&] { refuse(*static_cast<RoadWatch*>(data), "closing the window"); });
}

}  // namespace

void attach_permissions(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Hyperlink-auditing pings: the engine's setting does nothing any more; the window's content
  // rules block them.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  auto* watch = watch_roads(core, G_OBJECT(view), "orrery-permission-watch", label);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), watch);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_permission_query), watch);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), watch);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), watch);
  g_signal_connect(view, "close", G_CALLBACK(on_close), watch);
}

}  // namespace orrery::framework
