#pragma once

#include <functional>

class wxDialog;

namespace orrery::framework {

// Every modal dialog runs a nested event loop. Ending the application from inside one leaves
// the loop running with its windows gone, so the exit ends the dialogs first (as cancelled)
// and goes on only once each of their loops has returned. Main thread only.

// Shows `dialog` modally and gives its answer; once the application is ending it is not shown
// and the answer is wxID_CANCEL.
int show_modal(wxDialog& dialog);

// True while a dialog shown by show_modal is open.
bool modal_dialog_open();

// Ends every open dialog as cancelled, and from now on refuses to show new ones.
void end_modal_dialogs();

// Runs `fn` from the event loop once no dialog is open any more; at once when none is.
void after_modal_dialogs(std::function<void()> fn);

}  // namespace orrery::framework
