#include "framework/app_scheme_handler.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <wx/filesys.h>
#include <wx/mstream.h>

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

#include "context/assets.hpp"
#include "framework/app_scheme.hpp"
#include "logging.hpp"

namespace orrery::framework {
namespace {

// Holds the bytes for the stream that reads them; the buffer base is built first.
struct OwnedBytes {
  std::string bytes;
};

class OwnedMemoryStream : private OwnedBytes, public wxMemoryInputStream {
 public:
  explicit OwnedMemoryStream(std::string data)
      : OwnedBytes{std::move(data)}, wxMemoryInputStream(bytes.data(), bytes.size()) {}
};

const wxSharedPtr<wxWebViewHandler>& shared_handler() {
  static const wxSharedPtr<wxWebViewHandler> handler(new AppSchemeHandler());
  return handler;
}

#ifdef __WXGTK__
void finish_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<wxWebViewHandler*>(data);
  const std::unique_ptr<wxFSFile> file(
      handler->GetFile(wxString::FromUTF8(webkit_uri_scheme_request_get_uri(request))));
  if (!file) {
    GError* error =
        g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                    "not in the asset table: %s", webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  wxInputStream* stream = file->GetStream();
  const auto length = static_cast<gsize>(stream->GetLength());
  auto* bytes = static_cast<guint8*>(g_malloc(length > 0 ? length : 1));
  stream->Read(bytes, length);
  GInputStream* body =
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(length),
                                   file->GetMimeType().utf8_str());
  g_object_unref(body);
}

// wx 3.2 binds a scheme to the first web view that registers it and looks the handler up on
// that view for every later request, so it would dangle once that window closes; and WebKit
// refuses a second registration of the scheme. The scheme is therefore registered once on the
// shared context with a handler that lives as long as the process.
void register_on_webkit_context() {
  static std::once_flag once;
  std::call_once(once, [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &finish_request,
                                           shared_handler().get(), nullptr);
    // Module scripts are fetched in CORS mode and only from secure origins. As a local scheme,
    // no remote page may load, navigate or redirect into it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  });
}
#endif

}  // namespace

AppSchemeHandler::AppSchemeHandler()
    : wxWebViewHandler(wxString::FromUTF8(app_scheme.data(), app_scheme.size())) {}

wxFSFile* AppSchemeHandler::GetFile(const wxString& uri) {
  const std::string url = uri.utf8_string();
  auto served = context::resolve_asset(context::request_path(url));
  if (!served) {
    logging::error(logging::target::root, "cannot serve {}: {}", url, served.error());
    return nullptr;
  }
  return new wxFSFile(new OwnedMemoryStream(std::move(served->bytes)), uri,
                      wxString::FromUTF8(served->content_type.data(), served->content_type.size()),
                      wxEmptyString, wxDateTime::Now());
}

void install_app_scheme([[maybe_unused]] wxWebView& webview) {
#ifdef __WXGTK__
  // Every wx 3.2 web view on GTK uses the default context.
  register_on_webkit_context();
#else
  webview.RegisterHandler(shared_handler());
#endif
}

void allow_app_pages_together([[maybe_unused]] wxWebView& webview) {
#ifdef __WXGTK__
  // Documents of other schemes are unaffected; no window ever shows a file: document.
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view), TRUE);
#endif
}

}  // namespace orrery::framework
