/*
 * Checks and prepares folders that must belong to the current effective user. owned_closed_dir
 * inspects one folder without following a link. own_folder walks a relative path below a base step
 * by step, following links but requiring every step and link to be owned by the user.
 * ensure_private_dir creates a folder as 0700 or tightens an existing one. Every failure comes
 * back as a Result error whose message names the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace orrery::platform {

Result<void> owned_closed_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("cannot use {}: {}", dir.string(), errno_text()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("cannot use {}: it is not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("cannot use {}: it belongs to another user", dir.string()));
  }
  // 0022 are the group and other write bits: a mode of 0775 is refused, 0755 passes.
  if ((st.st_mode & 0022) != 0) {
    return fail(fmt::format("cannot use {}: others may write into it", dir.string()));
  }
  return {};
}

Result<std::filesystem::path> own_folder(const std::filesystem::path& base,
                                         const std::filesystem::path& below) {
  constexpr int max_link_hops = 40;
  std::filesystem::path at = base;
  int hops = 0;
  // Components are resolved one at a time from at, so a link in an earlier step is fully followed
  // before the next name is appended to it.
  for (const auto& part : below) {
    if (part.empty() || part == ".") {
      continue;
    }
    std::filesystem::path next = at / part;
    for (;;) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        return fail(fmt::format("cannot use {}: {}", next.string(), errno_text()));
      }
      // The owner is checked on each link itself before it is followed, so a link placed by
      // another user is refused even if it names one of our folders.
      if (st.st_uid != ::geteuid()) {
        return fail(fmt::format("cannot use {}: it belongs to another user", next.string()));
      }
      if (!S_ISLNK(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) {
          return fail(fmt::format("cannot use {}: it is not a folder", next.string()));
        }
        break;
      }
      // hops is counted over the whole walk, not per component, so at most 40 links are followed
      // in total.
      if (++hops > max_link_hops) {
        return fail(fmt::format("cannot use {}: too many links", next.string()));
      }
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(next, ec);
      if (ec) {
        return fail(fmt::format("cannot use {}: {}", next.string(), ec.message()));
      }
      // A relative link target is taken from the link's own folder; lexically_normal removes . and
      // .. textually without touching the disk.
      next = (target.is_absolute() ? target : next.parent_path() / target).lexically_normal();
    }
    at = std::move(next);
  }
  return at;
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return fail(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
    }
  }
  // EEXIST is accepted because an existing entry is checked below instead of being trusted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text()));
  }
  struct stat link_st {};
  // If lstat fails here, the open below reports the error.
  if (::lstat(dir.c_str(), &link_st) == 0) {
    if (S_ISLNK(link_st.st_mode)) {
      return fail(fmt::format("cannot use {}: it is a symbolic link", dir.string()));
    }
    if (!S_ISDIR(link_st.st_mode)) {
      return fail(fmt::format("cannot use {}: it is not a folder", dir.string()));
    }
  }
  // Open without following a symlink, then check what was opened, so nothing can be swapped in
  // between the check and the use.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("cannot use {}: {}", dir.string(),
                            errno == ELOOP ? std::string("it is a symbolic link") : errno_text()));
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  Result<void> result;
  if (!stat_ok) {
    result = fail(fmt::format("cannot use {}: {}", dir.string(), errno_text()));
  } else if (st.st_uid != ::geteuid()) {
    result = fail(fmt::format("cannot use {}: it belongs to another user", dir.string()));
  } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = fail(fmt::format("cannot restrict {}: {}", dir.string(), errno_text()));
  }
  ::close(fd);
  return result;
}

}  // namespace orrery::platform
