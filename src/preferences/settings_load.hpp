#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "preferences/settings.hpp"

namespace orrery::preferences {

// The settings to start with, and whether this run may write the file. An unusable file (not a
// regular file, too large, not UTF-8, nested too deeply, not the format) is logged and moved
// aside (never deleted); a file that is there but cannot be read is logged and kept, and the run
// must then not write over it.
struct LoadedSettings {
  Settings settings;
  bool writable = true;
};
LoadedSettings load_settings_file(const std::filesystem::path& path);

// load_settings_file(settings_path()).settings: never fails.
Settings load_settings();

// The settings folder of a user without a home lies in the shared temporary folder: it must be
// this user's own private folder before anything is read from or written to it.
Result<void> check_settings_folder(const std::filesystem::path& path);

// Turns a missing or legacy default project folder into the current default. A no-op on
// default_settings(), so it may run whatever the load found.
void replace_legacy_project_folder(Settings& settings);

// Moves an unusable settings file aside to settings.json.corrupt.<stamp>; failures are logged.
// False when the file is still in place, so nothing may write over it.
bool rename_corrupt_settings(const std::filesystem::path& path);

// Moves `path` to `<path minus "json">json.<kind>.<stamp>`, or, when that name is taken (two
// moves within one second), to the first free `...<stamp>-<n>`. Never replaces a file.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view kind,
                                         std::chrono::system_clock::time_point now);

// Copies the file `path` names (through a link) to the same names as move_aside would use,
// leaving `path` itself in place.
Result<std::filesystem::path> copy_aside(const std::filesystem::path& path, std::string_view kind,
                                         std::chrono::system_clock::time_point now);

// "YYYYMMDD-HHMMSS" in UTC; times before 1970 give 19700101-000000.
std::string compact_utc_stamp(std::chrono::system_clock::time_point when);

// The settings path's sibling with its "json" extension replaced by `extension`.
std::filesystem::path settings_sibling(const std::filesystem::path& path,
                                       std::string_view extension);

// Component-wise path equality: '/' and '\\' both separate, repeated and trailing separators do
// not count, letter case does.
bool same_path(std::string_view a, std::string_view b);

}  // namespace orrery::preferences
