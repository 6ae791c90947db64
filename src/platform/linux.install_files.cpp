#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<WriteHold> WriteHold::take(const std::filesystem::path& file) {
  // Read-only: a descriptor open for writing would keep the file from being run.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return fail(errno_text(errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(errno_text(errno));
  }
  // A clean-up may have removed the name between its making and this lock.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(file.c_str(), &named) != 0 ||
      !same_file(held, named)) {
    return fail("removed while it was being made");
  }
  return WriteHold(fd.release());
}

WriteHold::WriteHold(WriteHold&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

WriteHold& WriteHold::operator=(WriteHold&& other) noexcept {
  if (this != &other) {
    const UniqueFd previous(std::exchange(m_fd, std::exchange(other.m_fd, -1)));
  }
  return *this;
}

WriteHold::~WriteHold() {
  const UniqueFd closed(m_fd);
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
    // A file another running copy still writes is held by it; holding it here in turn keeps
    // that copy from taking it up while it goes.
    const UniqueFd file(
        ::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &opened) != 0 ||
        !same_file(opened, info)) {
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
