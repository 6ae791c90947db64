#pragma once

// Private to the framework: the pages' alert and confirm shown as the toolkit's message dialogs.

class wxWebView;

namespace orrery::framework {

// The page's script waits, as in a browser, until the dialog is answered; the dialog is shown
// on the main thread after the web engine's callback has returned.
void route_script_dialogs(wxWebView& webview);

}  // namespace orrery::framework
