#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/durable_file.hpp"
#include "platform/linux.unique_fd.hpp"

namespace orrery::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The most links followed to the file a path finally names, as the kernel allows.
constexpr int max_link_hops = 40;

std::atomic<int> fault_step{-1};
std::atomic<int> fault_errno{0};

int injected_fault(WriteStep step) {
  return fault_step.load() == static_cast<int>(step) ? fault_errno.load() : 0;
}

class WriteRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "write refused"; }
  std::string message(int code) const override {
    switch (static_cast<WriteRefusal>(code)) {
      case WriteRefusal::read_only:
        return "the file is read-only, so it was left as it is";
      case WriteRefusal::foreign_target:
        return "it is a link to another user's file, which is not written";
      case WriteRefusal::too_large:
        return "the text is larger than the file may hold to be read back";
    }
    return "refused";
  }
};

// Where a write lands: the file the path finally names, its temporary file beside it, and the
// permissions the new file gets.
struct WritePlace {
  std::filesystem::path file;
  std::filesystem::path temp;
  bool through_link = false;
  bool exists = false;
  mode_t mode = 0600;
};

std::error_code find_write_place(const std::filesystem::path& target,
                                 const std::filesystem::path& temp, WritePlace& place) {
  std::filesystem::path at = target;
  struct stat st {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return last_error();
      }
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (hops == max_link_hops) {
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    std::string named(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(at.c_str(), named.data(), named.size());
    if (n < 0) {
      return last_error();
    }
    named.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(named);
    at = next.is_absolute() ? next : at.parent_path() / next;
    place.through_link = true;
  }
  place.file = at;
  place.temp = temp;
  place.exists = exists;
  if (place.through_link) {
    // A link may name any file; only this user's own files are written through it.
    if (exists) {
      if (st.st_uid != ::geteuid()) {
        return WriteRefusal::foreign_target;
      }
    } else {
      struct stat folder {};
      const auto parent = at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path();
      if (::stat(parent.c_str(), &folder) != 0) {
        return last_error();
      }
      if (folder.st_uid != ::geteuid()) {
        return WriteRefusal::foreign_target;
      }
    }
    place.temp = at;
    place.temp += ".tmp";
  }
  if (exists && S_ISREG(st.st_mode)) {
    // Someone took the write permission away on purpose: the file is theirs to keep.
    if ((st.st_mode & S_IWUSR) == 0) {
      return WriteRefusal::read_only;
    }
    place.mode = st.st_mode & 0666;
  }
  return {};
}

}  // namespace

const std::error_category& write_refusal_category() {
  static const WriteRefusalCategory category;
  return category;
}

std::error_code make_error_code(WriteRefusal refusal) {
  return {static_cast<int>(refusal), write_refusal_category()};
}

ScopedWriteFault::ScopedWriteFault(WriteStep step, std::errc error) {
  fault_errno = static_cast<int>(error);
  fault_step = static_cast<int>(step);
}

ScopedWriteFault::~ScopedWriteFault() {
  fault_step = -1;
  fault_errno = 0;
}

std::error_code write_file_durably(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view text,
                                   std::uint64_t max_bytes) {
  if (text.size() > max_bytes) {
    return WriteRefusal::too_large;
  }
  WritePlace place;
  if (auto failed = find_write_place(target, temp, place)) {
    return failed;
  }
  if (!place.through_link) {
    if (const auto parent = target.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        return ec;
      }
    }
  }
  // A temporary file left by an earlier crash is removed, never reused: a fresh file created
  // exclusively and without following a link cannot be a file or link someone else put there.
  if (::unlink(place.temp.c_str()) != 0 && errno != ENOENT) {
    return last_error();
  }
  if (const int code = injected_fault(WriteStep::create_temp)) {
    return {code, std::generic_category()};
  }
  UniqueFd fd(
      ::open(place.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return last_error();
  }
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) {
    const auto ec = last_error();
    ::unlink(place.temp.c_str());
    return ec;
  }
  // From here on a failure takes the temporary file away again, if it is still ours.
  const auto fail_with = [&](std::error_code ec) {
    struct stat named {};
    if (::lstat(place.temp.c_str(), &named) == 0 && named.st_ino == written.st_ino &&
        named.st_dev == written.st_dev) {
      ::unlink(place.temp.c_str());
    }
    return ec;
  };
  if (place.mode != 0600 && ::fchmod(fd.get(), place.mode) != 0) {
    return fail_with(last_error());
  }
  std::size_t done = 0;
  while (done < text.size()) {
    if (const int code = injected_fault(WriteStep::write_text)) {
      return fail_with({code, std::generic_category()});
    }
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_with(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return fail_with(last_error());
  }
  // Another writer may have replaced the temporary name meanwhile; its half-written file must
  // not be what lands on the target.
  struct stat named {};
  if (::lstat(place.temp.c_str(), &named) != 0 || named.st_ino != written.st_ino ||
      named.st_dev != written.st_dev) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  }
  if (auto closed = fd.close()) {
    return fail_with(closed);
  }
  if (const int code = injected_fault(WriteStep::rename)) {
    return fail_with({code, std::generic_category()});
  }
  if (::rename(place.temp.c_str(), place.file.c_str()) != 0) {
    return fail_with(last_error());
  }
  return sync_parent_folder(place.file);
}

std::error_code find_write_target(const std::filesystem::path& target, WriteTarget& found) {
  WritePlace place;
  if (auto refused = find_write_place(target, target, place)) {
    return refused;
  }
  found = WriteTarget{place.file, place.through_link, place.exists};
  return {};
}

std::error_code copy_file_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return last_error();
  }
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    return last_error();
  }
  const auto fail_with = [&](std::error_code ec) {
    ::unlink(to.c_str());
    return ec;
  };
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail_with(last_error());
    }
    if (n == 0) {
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        return fail_with(last_error());
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(out.get()) != 0) {
    return fail_with(last_error());
  }
  if (auto closed = out.close()) {
    return fail_with(closed);
  }
  return sync_parent_folder(to);
}

std::error_code sync_parent_folder(const std::filesystem::path& path) {
  // The rename lives in the folder: until the folder is on the disk, a power loss may undo it.
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return last_error();
  }
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    return last_error();
  }
  return dir.close();
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return last_error();
  }
  // Some file systems lack the flag; a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  if (::unlink(from.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

}  // namespace orrery::platform
