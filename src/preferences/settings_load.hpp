#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "preferences/settings.hpp"
#include "result.hpp"

namespace orrery::preferences {

// The settings to start with, from settings_path(). Never fails: an unusable file is logged,
// moved aside (never deleted) and answered with the defaults.
Settings load_settings();

// Turns a missing or legacy default project folder into the current default. A no-op on
// default_settings(), so it may run whatever the load found.
void replace_legacy_project_folder(Settings& settings);

// Moves an unusable settings file aside to settings.json.corrupt.<stamp>; failures are logged.
void rename_corrupt_settings(const std::filesystem::path& path);

// Moves `path` to `<path minus "json">json.<kind>.<stamp>`, or, when that name is taken (two
// moves within one second), to the first free `...<stamp>-<n>`. Never replaces a file.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view kind,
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
