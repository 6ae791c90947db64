/*
 * Connects a named WebKit script message handler to a C++ callback. open_script_channel reaches
 * the WebKitWebView behind the wxWebView, ties a heap Channel to the content manager's signal for
 * that name, and registers the name. Each posted JS value is turned into text and passed, with the
 * view's current address, to the Channel's function. The signal's destroy notify deletes the
 * Channel.
 */
#include "framework/script_channel.hpp"

#include <webkit2/webkit2.h>
#include <wx/webview.h>

namespace orrery::framework {
namespace {

using MessageFn = std::function<void(std::string, std::string)>;

struct Channel {
  explicit Channel(WebKitWebView* view, MessageFn fn) : on_message(std::move(fn)) {
    g_weak_ref_init(&view_ref, view);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { g_weak_ref_clear(&view_ref); }
  // A weak reference, so the handler never keeps the view alive. The destructor clears it, as GLib
  // requires.
  GWeakRef view_ref;
  MessageFn on_message;
};

// The address the view shows as the message comes, or "" when the view is gone.
std::string shown_address(Channel& channel) {
  // g_weak_ref_get returns a strong reference or null. It is released only after the URI is
  // copied, because the string belongs to the view.
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&channel.view_ref));
  if (view == nullptr) {
    return {};
  }
  const gchar* uri = webkit_web_view_get_uri(view);
  std::string address(uri == nullptr ? "" : uri);
  g_object_unref(view);
  return address;
}

void on_script_message(WebKitUserContentManager* /*content*/, WebKitJavascriptResult* result,
                       gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // A value with no text form is dropped without calling the callback.
  if (text == nullptr) {
    return;
  }
  std::string message(text);
  g_free(text);
  auto& channel = *static_cast<Channel*>(data);
  channel.on_message(std::move(message), shown_address(channel));
}

void free_handler(gpointer data, GClosure* /*closure*/) {
  delete static_cast<Channel*>(data);
}

}  // namespace

void open_script_channel(wxWebView& webview, const std::string& name, MessageFn on_message) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // Without a native view nothing is connected or registered.
  if (view == nullptr) {
    return;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // The signal's closure owns the handler and frees it with the content manager.
  const std::string signal = "script-message-received::" + name;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_script_message),
                        new Channel(view, std::move(on_message)), free_handler,
                        static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(content, name.c_str());
}

}  // namespace orrery::framework
