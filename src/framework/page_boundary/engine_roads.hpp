#pragma once

// Private to the framework: the web engine's roads out of a page besides navigations and
// windows, each decided for the shell's own documents and for every other one. One file each.

#include <string>

class wxWebView;

namespace orrery::framework {

class AppCore;

// The engine's context menu offers only what acts on the page's own text, fields, links and
// images through the clipboard and the editor: copy, cut, paste, select all, spelling, input
// methods, media play and pause. Every item that opens a window, downloads, navigates, goes full
// screen or inspects is left out (opening a window from it aborts this engine); a menu with
// nothing left is not shown.
void attach_context_menu(wxWebView& webview);

// No page saves a file: every download, whatever started it (a response meant to be saved, a
// link's download attribute, the engine's own), is refused before a file is made, and logged.
void attach_downloads(AppCore& core, wxWebView& webview, const std::string& label);

// A drop onto the view carries web and file addresses only: any other address a dropped list
// holds (script, data, the app's own schemes) is blanked out before the engine sees the drop,
// which would load a dropped address no page took, and run a script address in the page.
void attach_drops(AppCore& core, wxWebView& webview, const std::string& label);

// Native dialogs a page may ask the engine for: print and sign-in prompts are refused for every
// page; the file and colour choosers open only for a press in a document of the window's own
// origins.
void attach_native_dialogs(AppCore& core, wxWebView& webview, const std::string& label);

// Permission requests and queries are denied (no page of the shell needs one: notifications go
// through the bridge), the engine's full screen for elements, its notifications and a page's
// request to close the window are refused, and the engine's settings keep script clipboard access
// without a press and the developer tools off.
void attach_permissions(AppCore& core, wxWebView& webview, const std::string& label);

}  // namespace orrery::framework
