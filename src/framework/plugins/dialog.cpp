/*
 * Folder chooser behind the Dialogs record. pick_folder posts the modal dialog to the main thread.
 * It then posts the callback, with the chosen path or nothing for a cancel, to the blocking tasks.
 * With the application gone, the request ends before anything is shown.
 */
#include "framework/plugins/dialog.hpp"

#include <wx/dirdlg.h>

#include "framework/modal_dialogs.hpp"
#include "framework/plugins/dialog_commands.hpp"
#include "framework/tasks.hpp"

namespace orrery::framework::plugins {
namespace {

class ToolkitDialogs final : public Dialogs {
 public:
  explicit ToolkitDialogs(std::weak_ptr<AppCore> core) : m_core(std::move(core)) {}

  void pick_folder(FolderChosen done) override {
    // The record lives inside the application, so it holds the application only weakly.
    const auto core = m_core.lock();
    if (!core) {
      // The callback is never called in this case.
      return;
    }
    AppHandle(core).post_to_main([done = std::move(done)] {
      std::optional<std::filesystem::path> chosen;
      {
        // The dialog is scoped so it is destroyed before the callback is posted; a cancel leaves
        // chosen empty.
        wxDirDialog dialog(nullptr, wxEmptyString, wxEmptyString,
                           wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (show_modal(dialog) == wxID_OK) {
          // fn_str gives the path in the file system's encoding.
          chosen = std::filesystem::path(dialog.GetPath().fn_str().data());
        }
      }
      tasks().post_blocking([done, chosen = std::move(chosen)] { done(chosen); });
    });
  }

 private:
  std::weak_ptr<AppCore> m_core;
};

}  // namespace

Plugin dialogs() {
  return Plugin{
      .name = "dialog",
      .init = [](const AppHandle& app) -> Result<void> {
        // Managed under the Dialogs interface, so callers find it by that type.
        app.manage<Dialogs>(std::make_shared<ToolkitDialogs>(app.core()));
        return {};
      },
      .on_exit = {},
      .commands = serve_dialog_command,
  };
}

}  // namespace orrery::framework::plugins
