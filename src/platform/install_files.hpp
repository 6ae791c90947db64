#pragma once

// The installed program's own files, as an update replaces them.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace orrery::platform {

// Whether this user may rename a new file over `file`; the reason when not (for example the
// folder belongs to the system or sits on a read-only file system).
Result<void> check_replaceable(const std::filesystem::path& file);

// A hold on a file this process is writing: while it lasts, `remove_own_leftovers` of any process
// (another running copy of the program among them) leaves the file alone.
class WriteHold {
 public:
  // Fails when `file` cannot be held, or is no longer the file that was opened (removed
  // meanwhile).
  static Result<WriteHold> take(const std::filesystem::path& file);
  WriteHold(WriteHold&& other) noexcept;
  WriteHold& operator=(WriteHold&& other) noexcept;
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold();

 private:
  explicit WriteHold(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// Removes what a run that ended midway left in `dir`: the regular files of this user named
// `prefix` followed by `random_length` letters or digits, as a unique temporary name is made.
// Links (never followed), folders, other users' files and files under a `WriteHold` are left
// alone. Gives how many went.
int remove_own_leftovers(const std::filesystem::path& dir, std::string_view prefix,
                         std::size_t random_length);

}  // namespace orrery::platform
