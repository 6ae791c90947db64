#include "framework/page_boundary/engine_roads.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/refusal_log.hpp"
#include "framework/page_origin.hpp"

namespace orrery::framework {
namespace {

struct DialogWatch {
  std::weak_ptr<AppCore> core;
  std::string label;
};

void refuse(const DialogWatch& watch, std::string_view road, const std::string& who) {
  if (const auto core = watch.core.lock()) {
    log_refusal(*core, "dialog " + watch.label + " " + who, road,
                fmt::format("{} in the window {}", who, watch.label));
  }
}

// No page of the shell prints, and the engine does not say which document asked: a print dialog
// would be any framed page's to open, again and again.
gboolean on_print(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/, gpointer data) {
  run_guarded("the print guard",
              [&] { refuse(*static_cast<DialogWatch*>(data), "the print dialog", "a page"); });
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
    refuse(*static_cast<DialogWatch*>(data), "a sign-in prompt", who);
  });
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// Whether the document the user pressed last, which a chooser needs to open, is one of the
// window's own origins. The engine does not say which document asked; a chooser needs a press in
// the document that asks, so the latest press names it.
bool pressed_in_own_document(const DialogWatch& watch, std::string& who) {
  const auto core = watch.core.lock();
  if (!core) {
    return false;
  }
  const auto origin = core->gestures[watch.label].latest_press_origin(UserGestures::Clock::now());
  who = origin && !origin->empty() && *origin != "null" ? *origin : std::string("a page");
  return origin && page_granted(*core, watch.label, *origin + "/");
}

gboolean on_file_chooser(WebKitWebView* /*view*/, WebKitFileChooserRequest* request,
                         gpointer data) {
  gboolean handled = TRUE;
  run_guarded("the file chooser guard", [&] {
    const auto& watch = *static_cast<DialogWatch*>(data);
    std::string who;
    if (pressed_in_own_document(watch, who)) {
      handled = FALSE;
      return;
    }
    refuse(watch, "the file chooser", who);
  });
  if (handled == TRUE) {
    webkit_file_chooser_request_cancel(request);
  }
  return handled;
}

gboolean on_color_chooser(WebKitWebView* /*view*/, WebKitColorChooserRequest* request,
                          gpointer data) {
  gboolean handled = TRUE;
  run_guarded("the colour chooser guard", [&] {
    const auto& watch = *static_cast<DialogWatch*>(data);
    std::string who;
    if (pressed_in_own_document(watch, who)) {
      handled = FALSE;
      return;
    }
    refuse(watch, "the colour chooser", who);
  });
  if (handled == TRUE) {
    webkit_color_chooser_request_cancel(request);
  }
  return handled;
}

}  // namespace

void attach_native_dialogs(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  auto* watch = new DialogWatch{core.weak_from_this(), label};
  g_object_set_data_full(G_OBJECT(view), "orrery-dialog-watch", watch,
                         [](gpointer held) { delete static_cast<DialogWatch*>(held); });
  g_signal_connect(view, "print", G_CALLBACK(on_print), watch);
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), watch);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), watch);
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(on_color_chooser), watch);
}

}  // namespace orrery::framework
