#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/tasks.hpp"

namespace orrery::preferences {

struct FolderClassification {
  enum class Kind { home_root, personal_scope, project_root, unclassified };
  Kind kind = Kind::unclassified;
  // Only for project_root.
  bool has_git = false;
  std::optional<std::string> remote_url;
};

// What kind of folder the user chose: the home folder, a coding agent's personal configuration
// folder, a project (with or without git), or none of these. Runs git: not on the main thread.
FolderClassification classify_project_folder(const std::filesystem::path& path);

// {"kind": ...}, with "has_git" and "remote_url" after it for a project root.
nlohmann::ordered_json to_json(const FolderClassification& classification);

// pick_default_project_folder: shows the folder picker; null when cancelled, else
// {"path", "classification"}. Stores nothing.
framework::Task<Result<nlohmann::ordered_json>> pick_default_project_folder(
    std::shared_ptr<framework::plugins::Dialogs> dialogs);

}  // namespace orrery::preferences
