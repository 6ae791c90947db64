#include "framework/webview_frame.hpp"

#include <wx/iconbndl.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/app_scheme_handler.hpp"

namespace orrery::framework {

WebViewFrame::WebViewFrame(std::weak_ptr<AppCore> core, const WindowConfig& config)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title), wxDefaultPosition,
              wxSize(config.width, config.height)),
      m_core(std::move(core)),
      m_label(config.label) {
  if (const auto app = m_core.lock(); app && app->default_icon) {
    SetIcons(*app->default_icon);
  }
  if (config.min_width || config.min_height) {
    SetMinSize(wxSize(config.min_width.value_or(-1), config.min_height.value_or(-1)));
  }
  // The scheme handler has to be in place before the web view loads its first page.
  m_webview = wxWebView::New();
  install_app_scheme(*m_webview);
  m_webview->Create(this, wxID_ANY, wxString::FromUTF8(config.url));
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
