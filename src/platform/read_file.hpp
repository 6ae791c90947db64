#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orrery::platform {

// The most a file of the size of a setting, a cache or a lock may hold.
inline constexpr std::uint64_t small_file_cap = 1024 * 1024;

// The most a downloaded package may hold: room for the executable with its resources.
inline constexpr std::uint64_t package_file_cap = 1024ULL * 1024 * 1024;

enum class ReadOutcome {
  // The bytes are in `text`.
  Read,
  // Nothing at the path.
  Missing,
  // Something is at the path that can never be read as the file: not a regular file (a folder,
  // a FIFO, a device, a symbolic link to nothing) or larger than the cap. It may be moved aside.
  Unusable,
  // The file is there but could not be read now (permissions, an I/O error). It must be kept.
  Failed,
};

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;
  // Why it is not Read, for the log: "not a regular file", "larger than 1048576 bytes", ...
  std::string error;
};

// The one way the shell reads a file it keeps. The file is opened without blocking (a FIFO or a
// device never stalls the caller) and checked on the open descriptor, so nothing can be swapped
// in between the check and the read. Symbolic links to regular files are followed.
FileRead read_file_checked(const std::filesystem::path& path,
                           std::uint64_t max_bytes = small_file_cap);

// Why `path` may not be read as a file of at most `max_bytes` (the checks of read_file_checked
// without reading it, for files read in a stream), or nothing when it may.
std::optional<std::string> regular_file_problem(const std::filesystem::path& path,
                                                std::uint64_t max_bytes);

}  // namespace orrery::platform
