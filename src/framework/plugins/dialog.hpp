#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Native dialogs, as a managed record.
class Dialogs {
 public:
  using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~Dialogs() = default;

  // Shows a folder picker with the toolkit's defaults (no title, no starting folder) and calls
  // `done` once, off the main thread, with the chosen folder or nothing when the user cancels.
  // When the picker can never be shown (the event loop has ended), `done` is dropped uncalled.
  virtual void pick_folder(FolderChosen done) = 0;
};

// Registers the toolkit's dialogs, shown modally on the main thread.
Plugin dialogs();

}  // namespace orrery::framework::plugins
