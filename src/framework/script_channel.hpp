#pragma once

// Private to the framework: a named channel pages post strings to, straight from the web engine.

#include <functional>
#include <string>

class wxWebView;

namespace orrery::framework {

// Registers `window.webkit.messageHandlers.<name>` for the view's pages and calls `on_message`
// with each posted value as text and the address the view shows as it comes (the top-level
// document's, whichever frame posted), inside the web engine's callback. Registration only: unlike
// the toolkit's own handler, it runs no script, so it does not wait for the web process to start.
void open_script_channel(wxWebView& webview, const std::string& name,
                         std::function<void(std::string text, std::string shown_url)> on_message);

}  // namespace orrery::framework
