#pragma once

// Private to the framework: the native window, a frame holding one web view.

#include <memory>
#include <string>

#include <wx/frame.h>

class wxWebView;
typedef struct _GCancellable GCancellable;

namespace orrery::framework {

class AppCore;
struct WindowConfig;

class WebViewFrame : public wxFrame {
 public:
  WebViewFrame(std::weak_ptr<AppCore> core, const WindowConfig& config);
  ~WebViewFrame() override;

  const std::string& label() const { return m_label; }
  wxWebView* webview() const { return m_webview; }

  // Runs a script in the page without wanting its result. Evaluations still running when the
  // frame goes are cancelled, and their completion never reaches the frame or its view.
  void evaluate(const std::string& script);

  // Leaves the application's list of windows at once, so nothing more is sent to a closing
  // window; the toolkit deletes the frame later.
  bool Destroy() override;

  // Gives the content area the configured size and minimum; again after a menu bar comes, which
  // the toolkit adds above the content.
  void apply_content_size();

  // Full screen keeps the menu bar: without it neither F10 nor the menu's way back out of full
  // screen could be reached.
  bool ShowFullScreen(bool show, long style = wxFULLSCREEN_ALL) override;

 private:
  void leave_app();

  std::weak_ptr<AppCore> m_core;
  std::string m_label;
  wxSize m_content_size;
  wxSize m_min_content_size;
  wxWebView* m_webview = nullptr;  // Owned by the frame, as wx children are.
  GCancellable* m_evaluations = nullptr;
  bool m_left = false;
};

}  // namespace orrery::framework
