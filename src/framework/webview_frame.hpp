#pragma once

// Private to the framework: the native window, a frame holding one web view.

#include <memory>
#include <string>

#include <wx/frame.h>

class wxWebView;

namespace orrery::framework {

class AppCore;
struct WindowConfig;

class WebViewFrame : public wxFrame {
 public:
  WebViewFrame(std::weak_ptr<AppCore> core, const WindowConfig& config);
  ~WebViewFrame() override;

  const std::string& label() const { return m_label; }
  wxWebView* webview() const { return m_webview; }

 private:
  std::weak_ptr<AppCore> m_core;
  std::string m_label;
  wxWebView* m_webview = nullptr;  // Owned by the frame, as wx children are.
};

}  // namespace orrery::framework
