#pragma once

// Private to the framework: what a page may do besides showing itself.

#include <string>

class wxWebView;

namespace orrery::framework {

// Adds a script that runs at document start in the top frame only (never in iframes).
void add_top_frame_script(wxWebView& webview, const std::string& source);

// Sends new-window requests (links with a target, script windows) to the system opener when
// they are web or mail links, and refuses the rest; the view never opens a window of its own.
void attach_page_guard(wxWebView& webview);

}  // namespace orrery::framework
