#pragma once

// Private to the dialog plugin: its page commands.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/invoke.hpp"

namespace orrery::framework::plugins {

// What "dialog.open" and "dialog.save" accept.
struct FileDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  // The toolkit's wildcard text ("Images (*.png;*.jpg)|*.png;*.jpg"), empty for every file.
  std::string wildcard;
};

// What "dialog.message" accepts; ask and confirm are message dialogs with two buttons.
struct MessageDialogOptions {
  enum class Kind { info, warning, error };
  enum class Buttons { ok, ok_cancel, yes_no };
  std::string message;
  std::string title;
  Kind kind = Kind::info;
  Buttons buttons = Buttons::ok;
};

Result<FileDialogOptions> read_file_dialog_options(const nlohmann::json& args);
Result<MessageDialogOptions> read_message_dialog_options(const nlohmann::json& args);

// Serves "dialog.open", "dialog.save" and "dialog.message"; false for other keys. The dialog is
// shown modally on the main thread after this returns; the reply follows when it closes.
bool serve_dialog_command(InvokeRequest& request);

}  // namespace orrery::framework::plugins
