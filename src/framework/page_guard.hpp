#pragma once

// Private to the framework: what a page may do besides showing itself.

#include <string>

class wxWebView;

namespace orrery::framework {

class AppCore;

// Keeps the window on the origins that hold grants in it: a top-level document of any other
// origin (after redirects too) is cancelled, and a web address goes to the system opener instead
// only when a fresh click or key press in that document asked for it. Mail links go to the system
// opener on a click or key press. New-window requests (links with a target, script windows) open
// web and mail links with the system opener only on such a press, one each; the view never opens
// a window of its own. The window's presses are recorded here.
void attach_page_guard(AppCore& core, wxWebView& webview, const std::string& label);

// Loads `url` as the shell's own navigation (its first page, the runtime's address, the failure
// page, a reload): the guard lets it through, whatever its origin. Pages never get this road.
void load_as_shell(wxWebView& webview, const std::string& url);

// Loads again the window's last page of its own (see reload_window).
void reload_own_page(AppCore& core, wxWebView& webview);

// A page of window `label` asks for a window at `url`: the view never opens one; a web or mail
// link goes to the system opener on a fresh click or key press in the window, one per press,
// and anything else is refused and logged. Main thread, outside the engine's callbacks.
void request_new_window(AppCore& core, const std::string& label, const std::string& url);

}  // namespace orrery::framework
