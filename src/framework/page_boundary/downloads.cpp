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

std::string origin_or_scheme(const char* url) {
  const std::string address(url == nullptr ? "" : url);
  if (auto origin = url_origin(address); !origin.empty()) {
    return origin;
  }
  const auto colon = address.find(':');
  return colon == std::string::npos ? std::string("a page") : address.substr(0, colon + 1);
}

void refuse(const RoadWatch& watch, const char* url) {
  watch.refuse("download", "a download", origin_or_scheme(url));
}

// A response the engine would save rather than show: one marked as an attachment, or of a type
// it cannot show.
bool meant_to_be_saved(WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_mime_type_supported(decision) == FALSE) {
    return true;
  }
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) {
    return false;
  }
  char* disposition = nullptr;
  const bool attachment =
      soup_message_headers_get_content_disposition(headers, &disposition, nullptr) == TRUE &&
      disposition != nullptr && g_ascii_strcasecmp(disposition, "inline") != 0;
  g_free(disposition);
  return attachment;
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  gboolean handled = FALSE;
  run_guarded("the download guard", [&] {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!meant_to_be_saved(response)) {
      return;
    }
    webkit_policy_decision_ignore(decision);
    handled = TRUE;
    refuse(*static_cast<RoadWatch*>(data),
           webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
  });
  return handled;
}

// Any download that still starts (a link's download attribute, a blob) gets no file: it is
// cancelled before the engine asks where to save it, and asked anyway, it names no place.
gboolean on_decide_destination(WebKitDownload* download, gchar* /*suggested*/, gpointer /*data*/) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download,
                         gpointer /*data*/) {
  run_guarded("the download guard", [&] {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    webkit_download_set_allow_overwrite(download, FALSE);
    WebKitWebView* view = webkit_download_get_web_view(download);
    const auto* watch =
        view == nullptr
            ? nullptr
            : static_cast<RoadWatch*>(g_object_get_data(G_OBJECT(view), "orrery-download-watch"));
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* url = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
    webkit_download_cancel(download);
    if (watch != nullptr) {
      refuse(*watch, url);
    }
  });
}

}  // namespace

void attach_downloads(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  auto* watch = watch_roads(core, G_OBJECT(view), "orrery-download-watch", label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), watch);
  // Views share their context, which is watched once.
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (g_object_get_data(G_OBJECT(context), "orrery-downloads-refused") == nullptr) {
    g_object_set_data(G_OBJECT(context), "orrery-downloads-refused", context);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
}

}  // namespace orrery::framework
