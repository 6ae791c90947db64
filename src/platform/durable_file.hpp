#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orrery::platform {

// Reads the whole file into `out`. Gives the operating system's error, e.g.
// std::errc::no_such_file_or_directory for a missing file.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

// Writes `text` to `temp` (a fresh file: a leftover is removed first, and it is created
// exclusively, never through a symbolic link), flushes it to the disk, closes it, renames it
// over `target` and flushes the folder, so `target` always holds either its old or its new
// content, also after a power loss. The parent folder of `target` is created when missing. On
// failure `temp` may be left behind. The one writer of every file the shell keeps.
std::error_code write_file_durably(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view text);

// Flushes the folder holding `path` to the disk, so a rename or creation in it survives a power
// loss.
std::error_code sync_parent_folder(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist (std::errc::file_exists otherwise).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace orrery::platform
