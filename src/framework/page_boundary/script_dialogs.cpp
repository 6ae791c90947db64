#include "framework/page_boundary/script_dialogs.hpp"

#include <webkit2/webkit2.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include "framework/modal_dialogs.hpp"

namespace orrery::framework {
namespace {

struct DialogTarget {
  wxWeakRef<wxWindow> parent;
};

void answer(WebKitScriptDialog* dialog, wxWindow* parent) {
  const bool confirm = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const wxString text = wxString::FromUTF8(webkit_script_dialog_get_message(dialog));
  // Titled like the window the page is in, as a browser names the page's site.
  const auto* window = dynamic_cast<wxTopLevelWindow*>(parent);
  const wxString title = window != nullptr ? window->GetTitle() : wxString();
  wxMessageDialog box(parent, text, title,
                      confirm ? (wxOK | wxCANCEL | wxICON_QUESTION) : (wxOK | wxICON_INFORMATION));
  const int chosen = show_modal(box);
  if (confirm) {
    webkit_script_dialog_confirm_set_confirmed(dialog, chosen == wxID_OK ? TRUE : FALSE);
  }
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer data) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    return FALSE;  // Prompts and leave-page questions keep the engine's own dialog.
  }
  webkit_script_dialog_ref(dialog);
  wxWeakRef<wxWindow> parent = static_cast<DialogTarget*>(data)->parent;
  wxTheApp->CallAfter([dialog, parent] { answer(dialog, parent.get()); });
  return TRUE;
}

void free_target(gpointer data, GClosure* /*closure*/) {
  delete static_cast<DialogTarget*>(data);
}

}  // namespace

void route_script_dialogs(wxWebView& webview) {
  auto* native = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  if (native == nullptr) {
    return;
  }
  // The signal's closure owns the target and frees it with the view.
  auto* target = new DialogTarget{wxGetTopLevelParent(&webview)};
  g_signal_connect_data(native, "script-dialog", G_CALLBACK(on_script_dialog), target, free_target,
                        static_cast<GConnectFlags>(0));
}

}  // namespace orrery::framework
