#include "framework/modal_dialogs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>

namespace orrery::framework {
namespace {

struct ModalState {
  std::vector<wxDialog*> open;
  std::vector<std::function<void()>> waiting;
  bool refusing = false;
};

ModalState& state() {
  static ModalState modal;
  return modal;
}

// Dialogs the toolkit runs through its own loop end by EndModal; native ones that run the
// widget set's loop (message boxes) end by their cancel response.
void cancel(wxDialog& dialog) {
  if (dialog.IsModal()) {
    dialog.EndModal(wxID_CANCEL);
    return;
  }
  GtkWidget* widget = dialog.GetHandle();
  if (widget != nullptr && GTK_IS_DIALOG(widget)) {
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  }
}

void run_waiting() {
  auto& modal = state();
  if (!modal.open.empty() || modal.waiting.empty()) {
    return;
  }
  auto waiting = std::exchange(modal.waiting, {});
  // From the loop, not from here: the dialog's caller still has to unwind.
  wxTheApp->CallAfter([waiting = std::move(waiting)] {
    for (const auto& fn : waiting) {
      fn();
    }
  });
}

}  // namespace

int show_modal(wxDialog& dialog) {
  auto& modal = state();
  if (modal.refusing) {
    return wxID_CANCEL;
  }
  modal.open.push_back(&dialog);
  struct Leave {
    wxDialog* dialog;
    ~Leave() {
      auto& open = state().open;
      open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
      run_waiting();
    }
  } leave{&dialog};
  return dialog.ShowModal();
}

bool modal_dialog_open() {
  return !state().open.empty();
}

void end_modal_dialogs() {
  auto& modal = state();
  modal.refusing = true;
  // Innermost first: an outer dialog's loop returns only after the inner ones have.
  const auto open = modal.open;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    cancel(**it);
  }
}

void after_modal_dialogs(std::function<void()> fn) {
  auto& modal = state();
  if (modal.open.empty()) {
    fn();
    return;
  }
  modal.waiting.push_back(std::move(fn));
}

}  // namespace orrery::framework
