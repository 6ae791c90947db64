#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orrery::preferences {

struct GeneralSettings {
  std::string theme = "system";
  std::string language = "auto";
  bool launch_at_login = false;
  std::optional<std::string> default_project_folder;
};

struct UpdateSettings {
  std::string channel = "stable";
  bool auto_check = true;
  std::optional<std::string> skipped_version;
  std::optional<std::string> last_checked_at;
};

struct PrivacySettings {
  bool telemetry_enabled = false;
  bool crash_reporting_enabled = false;
};

struct AdvancedSettings {
  std::string log_level = "info";
};

// The values of `lifecycleDefault` that may be set; the file may hold any string, and readers
// treat an unknown one as "ask".
inline constexpr const char* lifecycle_defaults[] = {"ask", "use-existing", "stop-and-replace",
                                                     "run-alongside"};

struct LoomSettings {
  std::string lifecycle_default = "ask";
};

// The settings document. `extra` keeps the top-level members this version does not know, so
// that what another version wrote survives a rewrite.
struct Settings {
  std::uint32_t version = 1;
  GeneralSettings general;
  UpdateSettings updates;
  PrivacySettings privacy;
  AdvancedSettings advanced;
  LoomSettings loom;
  std::unordered_map<std::string, nlohmann::json> extra;
};

// HOME when set (even empty), else USERPROFILE when set, else none.
std::optional<std::filesystem::path> home_dir();
// <home or temporary folder>/.orrery/settings.json
std::filesystem::path settings_path();
// <home>/RiverUzeraro as text, none without a home folder.
std::optional<std::string> default_project_folder();

// Every default; reads the environment for the default project folder.
Settings default_settings();
GeneralSettings default_general_settings();

// Reads a parsed settings file. Types are strict; the first fault ends the reading with a text
// that names the record type where it was found.
Result<Settings> deserialize_settings(const nlohmann::json& document);

Settings clone_settings(const Settings& settings);

// The settings as one JSON object with the file's keys; the order of members is not kept.
nlohmann::json settings_to_json(const Settings& settings);

}  // namespace orrery::preferences
