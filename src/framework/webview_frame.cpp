/*
 * A top-level window holding one web view, wired into the application core under the window's
 * label. The constructor sets up the proxy, scheme handler, bridge, page guard and process
 * recovery before the first load. evaluate runs scripts through a shared cancellable that Destroy
 * and the destructor cancel. leave_app tells the core, exactly once, that the window is gone.
 */
#include "framework/webview_frame.hpp"

#include <wx/iconbndl.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "framework/app_core.hpp"
#include "framework/app_scheme_handler.hpp"
#include "framework/bridge.hpp"
#include "framework/page_boundary/page_guard.hpp"
#include "framework/web_process_recovery.hpp"
#include "framework/web_proxy.hpp"

namespace orrery::framework {
namespace {

// Owns nothing of the frame: the web engine keeps the view alive until this runs, and a
// cancelled evaluation ends here too.
void evaluation_finished(GObject* view, GAsyncResult* result, gpointer /*unused*/) {
  // Takes the result and any error only to free them; a cancelled evaluation arrives here with an
  // error.
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
}

}  // namespace

WebViewFrame::WebViewFrame(std::weak_ptr<AppCore> core, const WindowConfig& config)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title)),
      m_core(std::move(core)),
      m_label(config.label),
      m_content_size(config.width, config.height),
      m_min_content_size(config.min_width.value_or(-1), config.min_height.value_or(-1)),
      m_evaluations(g_cancellable_new()) {
  // The icon is set only while the core lives and has a default icon.
  if (const auto app = m_core.lock(); app && app->default_icon) {
    SetIcons(*app->default_icon);
  }
  apply_content_size();
  // The scheme handler, the bridge and the page guard go in before the first navigation, so
  // every page has them.
  apply_web_proxy();
  m_webview = wxWebView::New();
  install_app_scheme(*m_webview);
  m_webview->Create(this, wxID_ANY, wxString());
  allow_app_pages_together(*m_webview);
  // Without a live core the page still loads, but with no bridge, guard or recovery.
  if (const auto app = m_core.lock()) {
    attach_bridge(*app, *m_webview, m_label);
    attach_page_guard(*app, *m_webview, m_label);
    attach_web_process_recovery(*app, *m_webview, m_label);
  }
  load_as_shell(*m_webview, config.url);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_webview, 1, wxEXPAND);
  SetSizer(sizer);
  if (config.center) {
    Centre();
  }
}

bool WebViewFrame::ShowFullScreen(bool show, long style) {
  // Clearing this flag keeps the menu bar visible in full screen.
  return wxFrame::ShowFullScreen(show, style & ~static_cast<long>(wxFULLSCREEN_NOMENUBAR));
}

void WebViewFrame::apply_content_size() {
  // Sizes are of the content area, as pages see them.
  SetClientSize(m_content_size);
  // Skipped only when neither minimum was given.
  if (m_min_content_size != wxDefaultSize) {
    SetMinClientSize(m_min_content_size);
  }
}

WebViewFrame::~WebViewFrame() {
  g_cancellable_cancel(m_evaluations);
  g_object_unref(m_evaluations);
  leave_app();
}

void WebViewFrame::evaluate(const std::string& script) {
  // Once the window has left the application, scripts are dropped.
  if (m_left) {
    return;
  }
  auto* view = static_cast<WebKitWebView*>(m_webview->GetNativeBackend());
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, m_evaluations, evaluation_finished,
                                      nullptr);
}

bool WebViewFrame::Destroy() {
  // Cancelled here already, since wx deletes the frame later; the destructor cancels again and
  // frees the cancellable.
  g_cancellable_cancel(m_evaluations);
  leave_app();
  return wxFrame::Destroy();
}

void WebViewFrame::leave_app() {
  // The core hears of the window only once, from whichever of Destroy or the destructor runs
  // first.
  if (std::exchange(m_left, true)) {
    return;
  }
  if (const auto app = m_core.lock()) {
    app->window_destroyed(m_label);
  }
}

}  // namespace orrery::framework
