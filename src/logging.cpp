#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/run_folder.hpp"

namespace orrery::logging {
namespace {

std::atomic<std::shared_ptr<FileSink>>& sink_slot() {
  static std::atomic<std::shared_ptr<FileSink>> slot;
  return slot;
}

// Never through a link: the file to write was found (and judged) by the writer's rule first.
// Without blocking, so a FIFO put there never stalls the start.
int open_append(const std::filesystem::path& path, int extra_flags = 0) {
  return ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags,
                0600);
}

// Opens the file `path` names for appending by the writer's rule for links: the file a link
// there leads to when it is this user's, never another user's file or a file in another user's
// folder, and only a regular file.
Result<int> open_log_file(const std::filesystem::path& path) {
  platform::WriteTarget target;
  if (const auto refused = platform::find_write_target(path, target)) {
    return fail(fmt::format("cannot open {}: {}", path.string(), refused.message()));
  }
  struct stat found {};
  if (target.exists && ::lstat(target.file.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
    return fail(fmt::format("cannot open {}: it is not a regular file", path.string()));
  }
  const int fd = open_append(target.file);
  if (fd < 0) {
    return fail(fmt::format("cannot open {}: {}", path.string(), platform::errno_text()));
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = platform::errno_text();
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it is another user's file, which is not written";
  }
  if (!refusal.empty()) {
    ::close(fd);
    return fail(fmt::format("cannot open {}: {}", path.string(), refusal));
  }
  return fd;
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_name(level), message);
}

std::vector<std::filesystem::path> log_dir_candidates() {
  std::vector<std::filesystem::path> dirs;
  if (const auto local = platform::get_env("LOCALAPPDATA");
      local && platform::is_valid_utf8(*local)) {
    dirs.push_back(std::filesystem::path(*local) / "Orrery" / "Logs");
  }
  const auto usable = [](const std::optional<std::string>& value) {
    return value && value->starts_with('/') && platform::is_valid_utf8(*value);
  };
  if (const auto state = platform::get_env("XDG_STATE_HOME"); usable(state)) {
    dirs.push_back(std::filesystem::path(*state) / "orrery" / "logs");
  } else if (const auto home = platform::get_env("HOME"); usable(home)) {
    dirs.push_back(std::filesystem::path(*home) / ".local" / "state" / "orrery" / "logs");
  }
  dirs.push_back(platform::temp_dir() / fmt::format("orrery-logs-{}", platform::user_id()));
  return dirs;
}

std::filesystem::path log_dir() {
  if (const auto sink = current_sink()) {
    return sink->path().parent_path();
  }
  return log_dir_candidates().front();
}

Result<OpenedLog> open_first_usable(const std::vector<std::filesystem::path>& dirs,
                                    std::string_view stem) {
  OpenedLog opened;
  for (const auto& dir : dirs) {
    auto sink = FileSink::open(dir, stem);
    if (sink) {
      opened.sink = std::move(*sink);
      return opened;
    }
    opened.skipped.push_back(sink.error());
  }
  std::string reasons;
  for (const auto& reason : opened.skipped) {
    reasons += reasons.empty() ? reason : "; " + reason;
  }
  return fail(fmt::format("no usable log folder: {}", reasons));
}

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& dir,
                                                 std::string_view stem, std::uint64_t max_bytes) {
  // A link of the user's own to a folder of the user's own is followed, as links on the way to it
  // and to the file are; any other link is refused below.
  std::filesystem::path folder = dir;
  if (std::error_code ec; std::filesystem::is_symlink(dir, ec)) {
    if (auto followed = platform::own_folder(dir.parent_path(), dir.filename())) {
      folder = std::move(*followed);
    }
  }
  // Nobody else may move or replace the folder: the temporary folder of another user that all
  // may write into, without the sticky bit, is no place for it.
  if (auto trusted = platform::trusted_place(folder); !trusted) {
    return fail(trusted.error());
  }
  if (auto made = platform::ensure_private_dir(folder); !made) {
    return fail(made.error());
  }
  const auto path = folder / (std::string(stem) + ".log");
  auto opened = open_log_file(path);
  if (!opened) {
    return fail(opened.error());
  }
  const int fd = *opened;
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::unique_ptr<FileSink> sink(new FileSink(path, fd, size, max_bytes));
  if (size >= max_bytes && !sink->reopen_empty()) {
    return fail(fmt::format("cannot start a new {}: {}", path.string(), platform::errno_text()));
  }
  return sink;
}

FileSink::FileSink(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t max_bytes)
    : m_path(std::move(path)), m_fd(fd), m_size(size), m_max_bytes(max_bytes) {}

FileSink::~FileSink() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool FileSink::reopen_empty() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  // The file is judged again: a link may lead elsewhere by now.
  platform::WriteTarget target;
  if (platform::find_write_target(m_path, target)) {
    return false;
  }
  ::unlink(target.file.c_str());
  // A fresh file: whatever took the name meanwhile is not written.
  m_fd = open_append(target.file, O_EXCL);
  m_size = 0;
  return m_fd >= 0;
}

void FileSink::write(std::string_view line) noexcept {
  const std::lock_guard lock(m_mutex);
  if (m_size != 0 && m_size + line.size() > m_max_bytes) {
    if (!reopen_empty()) {
      return;
    }
  }
  if (m_fd < 0 && !reopen_empty()) {
    return;
  }
  if (write_all(m_fd, line)) {
    m_size += line.size();
  }
}

std::uint64_t FileSink::size() const {
  const std::lock_guard lock(m_mutex);
  return m_size;
}

void install_sink(std::shared_ptr<FileSink> sink) {
  sink_slot().store(std::move(sink));
}

std::shared_ptr<FileSink> current_sink() {
  return sink_slot().load();
}

void write_record(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    if (const auto sink = current_sink()) {
      sink->write(format_line(std::chrono::system_clock::now(), target, level, message));
    }
  } catch (...) {
    // Logging never fails a caller.
  }
}

}  // namespace orrery::logging
