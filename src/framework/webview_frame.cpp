#include "framework/webview_frame.hpp"

#include <wx/iconbndl.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/app_scheme_handler.hpp"
#include "framework/bridge.hpp"

namespace orrery::framework {

WebViewFrame::WebViewFrame(std::weak_ptr<AppCore> core, const WindowConfig& config)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title)),
      m_core(std::move(core)),
      m_label(config.label) {
  if (const auto app = m_core.lock(); app && app->default_icon) {
    SetIcons(*app->default_icon);
  }
  // Sizes are of the content area, as pages see them.
  SetClientSize(config.width, config.height);
  if (config.min_width || config.min_height) {
    SetMinClientSize(wxSize(config.min_width.value_or(-1), config.min_height.value_or(-1)));
  }
  // The scheme handler and the bridge go in before the first navigation, so every page has both.
  m_webview = wxWebView::New();
  install_app_scheme(*m_webview);
  m_webview->Create(this, wxID_ANY, wxString());
  if (const auto app = m_core.lock()) {
    attach_bridge(*app, *m_webview, m_label);
  }
  m_webview->LoadURL(wxString::FromUTF8(config.url));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_webview, 1, wxEXPAND);
  SetSizer(sizer);
  if (config.center) {
    Centre();
  }
}

WebViewFrame::~WebViewFrame() {
  if (const auto app = m_core.lock()) {
    app->window_destroyed(m_label);
  }
}

}  // namespace orrery::framework
