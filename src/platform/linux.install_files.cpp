#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/env.hpp"
#include "platform/install_files.hpp"
#include "platform/linux.unique_fd.hpp"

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

int remove_own_leftovers(const std::filesystem::path& dir, std::string_view prefix,
                         std::size_t random_length) {
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return 0;
  }
  // A second descriptor for the listing: closedir closes the one it was given.
  DIR* listing = ::fdopendir(::dup(folder.get()));
  if (listing == nullptr) {
    return 0;
  }
  const auto is_ours = [&](std::string_view name) {
    if (name.size() != prefix.size() + random_length || !name.starts_with(prefix)) {
      return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    struct stat info {};
    if (!is_ours(name) || ::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    // Should the name have become a link meanwhile, unlinkat removes the link, not its target.
    if (::unlinkat(folder.get(), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(listing);
  return removed;
}

}  // namespace orrery::platform
