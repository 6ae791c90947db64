#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.hpp"
#include "platform/install_files.hpp"

namespace orrery::platform {

Result<void> check_replaceable(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  // Checked with the effective ids, as the rename will be.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(errno_text(errno));
  }
  struct stat folder {};
  struct stat target {};
  if (::stat(dir.c_str(), &folder) != 0) {
    return fail(errno_text(errno));
  }
  // In a sticky folder only the owner of the file or of the folder may replace the file.
  const uid_t self = ::geteuid();
  if ((folder.st_mode & S_ISVTX) != 0 && self != 0 && folder.st_uid != self &&
      ::lstat(file.c_str(), &target) == 0 && target.st_uid != self) {
    return fail(errno_text(EPERM));
  }
  return {};
}

int remove_files_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!name.starts_with(prefix) || entry.is_directory(type_ec)) {
      continue;
    }
    std::error_code remove_ec;
    if (std::filesystem::remove(entry.path(), remove_ec)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace orrery::platform
