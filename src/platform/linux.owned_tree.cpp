/*
 * Lists and deletes entries of a folder, touching only what the effective user owns and never
 * following symbolic links. Each step opens the next folder relative to its parent's descriptor
 * with openat/fstatat, so a folder replaced by a link is not entered. remove_in unlinks regular
 * files and recurses into owned folders up to max_depth before trying to remove the folder itself.
 * Links, devices and others' files are left, and so are the folders that still hold them.
 */
#include "platform/owned_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux.unique_fd.hpp"

namespace orrery::platform {
namespace {

// Deep enough for the engine's own folders; a deeper tree is left where it goes on.
constexpr int max_depth = 16;

// Accepts a single path component only, so a name cannot reach outside dir.
bool is_single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens folder `name` in `parent` when it is a folder of this user's, not a link.
UniqueFd open_owned_folder(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // fstat checks the folder actually opened, not whatever the name points at later.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return UniqueFd();
  }
  return fd;
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // folder stays open for the caller.
  const int listed = ::dup(folder);
  if (listed < 0) {
    return names;
  }
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(listing);
  return names;
}

void remove_in(int parent, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) {
    return;
  }
  if (S_ISREG(st.st_mode)) {
    (void)::unlinkat(parent, name.c_str(), 0);
    return;
  }
  // A folder at depth max_depth is neither entered nor removed, and so its parents stay too.
  if (!S_ISDIR(st.st_mode) || depth >= max_depth) {
    return;
  }
  const auto folder = open_owned_folder(parent, name.c_str());
  if (!folder) {
    return;
  }
  for (const auto& inside : names_in(folder.get())) {
    remove_in(folder.get(), inside, depth + 1);
  }
  // Fails, leaving it, when anything stayed inside.
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::vector<std::string> owned_entry_names(const std::filesystem::path& dir) {
  // dir itself must be an owned folder and not a link; otherwise the list is empty.
  const auto folder = open_owned_folder(AT_FDCWD, dir.c_str());
  return folder ? names_in(folder.get()) : std::vector<std::string>{};
}

void remove_owned_entry(const std::filesystem::path& dir, const std::string& name) {
  const auto folder = open_owned_folder(AT_FDCWD, dir.c_str());
  if (folder && is_single_name(name)) {
    remove_in(folder.get(), name, 0);
  }
}

}  // namespace orrery::platform
