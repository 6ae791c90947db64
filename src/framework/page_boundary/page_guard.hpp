#pragma once

// Private to the framework: what a page may do besides showing itself.

#include <string>

class wxWebView;

namespace orrery::framework {

class AppCore;

// Keeps the window on the origins that hold grants in it: a top-level document of any other
// origin (after redirects too) is cancelled, and a web address goes to the system opener instead
// only on a fresh click or key press in the window, one each. The view never opens a
// window of its own: links with a target, mail links and script windows reach the system opener
// only as requests of the document that was pressed (see window_requests.hpp). The presses the
// window system delivers to the window are recorded here.
void attach_page_guard(AppCore& core, wxWebView& webview, const std::string& label);

// Loads `url` as the shell's own navigation (its first page, the runtime's address, the failure
// page, a reload): the guard lets it through, whatever its origin. Pages never get this road.
void load_as_shell(wxWebView& webview, const std::string& url);

// The top document of `origin` in the view tells that a press on one of its own links or forms
// sets its frame off to `url`: a navigation there that carries no referrer is that origin's, for
// the press it needs.
void note_top_navigation(wxWebView& webview, const std::string& url, const std::string& origin);

// Loads again the window's last page of its own (see reload_window).
void reload_own_page(AppCore& core, wxWebView& webview);

// The engine of window `label` asks for a window at `url`, which names no document: the view
// never opens one, and nothing goes to the system opener; logged. Main thread, outside the
// engine's callbacks.
void request_new_window(AppCore& core, const std::string& label, const std::string& url);

// Hands a web or mail link to the system opener, off the main thread; anything else is refused
// and logged.
void open_outside(const std::string& url);

}  // namespace orrery::framework
