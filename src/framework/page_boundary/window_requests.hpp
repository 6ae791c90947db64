#pragma once

// Private to the framework: the presses and window requests each document reports.

#include <string>

class wxWebView;

namespace orrery::framework {

class AppCore;

// Puts the shell's own script into every document of the view, in a world pages cannot reach,
// and hears it: each document reports its own presses and window requests.
void attach_window_requests(AppCore& core, wxWebView& webview, const std::string& label);

// A report from that script in a document of window `label`. A press counts for that document
// only; a window request opens a web or mail link with the system opener when that document holds
// a press no earlier request used, and is refused otherwise. Main thread.
void handle_document_report(AppCore& core, const std::string& label, const std::string& text);

// Logs a refused window request of `source` (a document, or the engine's own road of a window),
// as one line with a count when it repeats.
void log_refused_window(AppCore& core, const std::string& source, const std::string& who,
                        const std::string& why);

}  // namespace orrery::framework
