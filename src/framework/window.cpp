/*
 * Implements Window's basic commands and queries. Each call looks the label up again through
 * lookup_frame and acts on the WebViewFrame it finds, or passes the lookup's failure back
 * unchanged. Commands go through with_frame, which runs a lambda on the frame and then returns an
 * empty success. Queries repeat the lookup inline because they return a value read from the frame.
 * No frame pointer is kept between calls, so once the window is gone every call simply fails.
 */
#include "framework/window.hpp"

#include <thread>

#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/frame_lookup.hpp"
#include "framework/page_boundary/page_guard.hpp"
#include "framework/webview_frame.hpp"

namespace orrery::framework {
namespace {

// Every operation in this file goes through here, so each call sees whether the window exists at
// that moment.
Result<WebViewFrame*> lookup(const std::shared_ptr<AppCore>& core, const std::string& label) {
  return lookup_frame(core, label);
}

template <class Fn>
Result<void> with_frame(const std::shared_ptr<AppCore>& core, const std::string& label, Fn fn) {
  auto frame = lookup(core, label);
  if (!frame) {
    return fail(frame.error());
  }
  // Whatever fn returns is dropped, so a command's result only says the window was found.
  fn(**frame);
  return {};
}

}  // namespace

// Only the lookup's success matters here; the frame itself is never touched.
bool Window::exists() const {
  return lookup(m_core, m_label).ok();
}

Result<void> Window::show() const {
  return with_frame(m_core, m_label, [](WebViewFrame& f) { f.Show(true); });
}

Result<void> Window::hide() const {
  return with_frame(m_core, m_label, [](WebViewFrame& f) { f.Hide(); });
}

Result<void> Window::unminimize() const {
  return with_frame(m_core, m_label, [](WebViewFrame& f) { f.Iconize(false); });
}

Result<void> Window::set_focus() const {
  return with_frame(m_core, m_label, [](WebViewFrame& f) {
    f.Raise();
    f.SetFocus();
  });
}

Result<void> Window::close() const {
  // Close sends a close request that a handler bound through on_window_event may veto, so the
  // window can still exist after this returns success.
  return with_frame(m_core, m_label, [](WebViewFrame& f) { f.Close(); });
}

Result<void> Window::navigate(const std::string& url) const {
  // Success means only that the window was found and the load was handed to load_as_shell, not
  // that the page loaded.
  return with_frame(m_core, m_label, [&url](WebViewFrame& f) { load_as_shell(*f.webview(), url); });
}

Result<std::string> Window::url() const {
  auto frame = lookup(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  // utf8_str turns the toolkit's string into UTF-8 bytes before they are copied into the
  // std::string.
  return std::string((*frame)->webview()->GetCurrentURL().utf8_str());
}

Result<bool> Window::is_visible() const {
  auto frame = lookup(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  return (*frame)->IsShown();
}

Result<bool> Window::is_minimized() const {
  auto frame = lookup(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  return (*frame)->IsIconized();
}

Result<WindowGeometry> Window::geometry() const {
  auto frame = lookup(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  const wxRect rect = (*frame)->GetRect();
  return WindowGeometry{rect.x, rect.y, rect.width, rect.height};
}

Result<std::string> Window::title() const {
  auto frame = lookup(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  return std::string((*frame)->GetTitle().utf8_str());
}

}  // namespace orrery::framework
