#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/read_file.hpp"

namespace orrery::platform {

// Why the writer left a file as it was without asking the operating system.
enum class WriteRefusal {
  // The file exists and its owner may not write it (mode without the owner's write bit).
  read_only = 1,
  // The path is a symbolic link to another user's file, or into another user's folder.
  foreign_target,
  // The text is larger than the reader would accept, so it could never be read back.
  too_large,
};
const std::error_category& write_refusal_category();
std::error_code make_error_code(WriteRefusal refusal);

// Writes `text` to a temporary file (a fresh file: a leftover is removed first, and it is created
// exclusively, never through a symbolic link), flushes it to the disk, closes it, renames it over
// the file and flushes the folder, so the file always holds either its old or its new content,
// also after a power loss. The temporary file is `temp` for a plain `target`; when `target` is a
// symbolic link the text goes to the file the link finally names, through `<that name>.tmp`
// beside it, and the link stays. A replaced file keeps its read and write permissions; a new one
// is 0600. The parent folder of a plain `target` is created when missing.
//
// Refused, changing nothing: a text longer than `max_bytes` (the cap its reader applies), a file
// its owner made read-only, a link that leads to another user's file. On any failure the
// temporary file is removed. The one writer of every file the shell keeps.
std::error_code write_file_durably(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view text,
                                   std::uint64_t max_bytes = small_file_cap);

// Where write_file_durably would put the text of `target`: the file a link finally names (or
// `target` itself), and whether that file exists. Gives the refusals write_file_durably would
// give before writing anything (a read-only file, a link to another user's file), so a caller
// can leave everything as it is before it starts.
struct WriteTarget {
  std::filesystem::path file;
  bool through_link = false;
  bool exists = false;
};
std::error_code find_write_target(const std::filesystem::path& target, WriteTarget& found);

// Copies the bytes of `from` (through any link) into a new file `to`, 0600, flushed to the disk
// with its folder; std::errc::file_exists when `to` exists, and nothing is left behind on
// failure.
std::error_code copy_file_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Flushes the folder holding `path` to the disk, so a rename or creation in it survives a power
// loss.
std::error_code sync_parent_folder(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist (std::errc::file_exists otherwise).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Lets tests make one step of every durable write fail as a full disk or a read-only folder
// would, also where the process may write everywhere. Set for the life of the object; one at a
// time.
enum class WriteStep { create_temp, write_text, rename };
class ScopedWriteFault {
 public:
  ScopedWriteFault(WriteStep step, std::errc error);
  ~ScopedWriteFault();
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

}  // namespace orrery::platform

template <>
struct std::is_error_code_enum<orrery::platform::WriteRefusal> : std::true_type {};
