#include "framework/page_guard.hpp"

#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "framework/last_guard.hpp"
#include "framework/link_policy.hpp"
#include "logging.hpp"
#include "platform/opener.hpp"

namespace orrery::framework {

void add_top_frame_script(wxWebView& webview, const std::string& source) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void attach_page_guard(wxWebView& webview) {
  webview.Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& event) {
    run_guarded("the new-window handler", [&event] {
      const std::string url(event.GetURL().utf8_str());
      if (!is_external_link(url)) {
        logging::warn(logging::target::root,
                      "refused a new window: only http, https and mailto links can be opened");
        return;
      }
      if (auto opened = platform::open_with_default_program(url); !opened) {
        logging::warn(logging::target::root, "could not open a link: {}", opened.error());
      }
    });
  });
}

}  // namespace orrery::framework
