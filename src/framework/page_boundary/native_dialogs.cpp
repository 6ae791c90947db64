#include "framework/page_boundary/engine_roads.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/road_watch.hpp"
#include "framework/page_origin.hpp"

namespace orrery::framework {
namespace {

void refuse(const RoadWatch& watch, std::string_view road, const std::string& who) {
  watch.refuse(fmt::format("dialog {}", who), road, who);
}

// No page of the shell prints, and the engine does not say which document asked: a print dialog
// would be any framed page's to open, again and again.
gboolean on_print(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/, gpointer data) {
  run_guarded("the print guard",
              [&] { refuse(*static_cast<RoadWatch*>(data), "the print dialog", "a page"); });
  return TRUE;
}

// The engine's sign-in box would sit over the whole window with a framed page's own words in it;
// no page of the shell signs in that way.
gboolean on_authenticate(WebKitWebView* /*view*/, WebKitAuthenticationRequest* request,
                         gpointer data) {
  run_guarded("the sign-in guard", [&] {
    std::string who = "a page";
    if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
      if (gchar* text = webkit_security_origin_to_string(origin)) {
        who = text;
        g_free(text);
      }
      webkit_security_origin_unref(origin);
    }
    refuse(*static_cast<RoadWatch*>(data), "a sign-in prompt", who);
  });
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// Whether the document the user pressed last, which a chooser needs to open, is one of the
// window's own origins. The engine does not say which document asked; a chooser needs a press in
// the document that asks, so the latest press names it.
bool pressed_in_own_document(const RoadWatch& watch, std::string& who) {
  const auto core = watch.core.lock();
  if (!core) {
    return false;
  }
  const auto origin = core->gestures[watch.label].latest_press_origin(UserGestures::Clock::now());
  who = origin && !origin->empty() && *origin != "null" ? *origin : std::string("a page");
  return origin && page_granted(*core, watch.label, *origin + "/");
}

// A chooser of the engine's: it opens for a press in a document of the window's own origins, and
// is cancelled otherwise.
template <class Request, void (*cancel)(Request*)>
gboolean on_chooser(WebKitWebView* /*view*/, Request* request, gpointer data,
                    std::string_view road) {
  gboolean handled = TRUE;
  run_guarded("the chooser guard", [&] {
    const auto& watch = *static_cast<RoadWatch*>(data);
    std::string who;
    if (pressed_in_own_document(watch, who)) {
      handled = FALSE;
      return;
    }
    refuse(watch, road, who);
  });
  if (handled == TRUE) {
    cancel(request);
  }
  return handled;
}

gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  return on_chooser<WebKitFileChooserRequest, webkit_file_chooser_request_cancel>(
      view, request, data, "the file chooser");
}

gboolean on_color_chooser(WebKitWebView* view, WebKitColorChooserRequest* request, gpointer data) {
  return on_chooser<WebKitColorChooserRequest, webkit_color_chooser_request_cancel>(
      view, request, data, "the colour chooser");
}

}  // namespace

void attach_native_dialogs(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  auto* watch = watch_roads(core, G_OBJECT(view), "orrery-dialog-watch", label);
  g_signal_connect(view, "print", G_CALLBACK(on_print), watch);
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), watch);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), watch);
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(on_color_chooser), watch);
}

}  // namespace orrery::framework
