/*
 * Reloads a window's page: looks the window up by label on the app core and has the page guard
 * reload its own page. An unknown label fails.
 */
#include "framework/reload.hpp"

#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/page_boundary/page_guard.hpp"
#include "framework/webview_frame.hpp"

namespace orrery::framework {

Result<void> reload_window(const AppHandle& app, std::string_view label) {
  auto& core = *app.core();
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr) {
    return fail("window not found");
  }
  reload_own_page(core, *frame->webview());
  return {};
}

}  // namespace orrery::framework
