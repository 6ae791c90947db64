#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/result.hpp"

namespace orrery::logging {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Module-path targets of the shell's own records.
namespace target {
inline constexpr std::string_view root = "orrery_desktop_lib";
inline constexpr std::string_view sidecar = "orrery_desktop_lib::sidecar";
inline constexpr std::string_view commands = "orrery_desktop_lib::commands";
inline constexpr std::string_view menu = "orrery_desktop_lib::menu";
inline constexpr std::string_view process_discovery = "orrery_desktop_lib::process_discovery";
inline constexpr std::string_view quota_sync = "orrery_desktop_lib::quota::sync";
inline constexpr std::string_view settings = "orrery_desktop_lib::preferences::settings";
inline constexpr std::string_view updater = "orrery_desktop_lib::preferences::updater";
}  // namespace target

inline constexpr std::uint64_t max_file_bytes = 10'485'760;

// The level is fixed at info for the life of the process.
inline constexpr Level max_level = Level::Info;

constexpr bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= static_cast<int>(max_level);
}

std::string_view level_name(Level level) noexcept;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

// Where the log may go, best first: $LOCALAPPDATA/Orrery/Logs when set; else the user's state
// folder, $XDG_STATE_HOME/orrery/logs (default ~/.local/state/orrery/logs); last a folder named
// with the user id in the temporary folder, which is shared between users.
std::vector<std::filesystem::path> log_dir_candidates();

// The folder of the open log file, else the first candidate.
std::filesystem::path log_dir();

// The one log file: appends whole lines under one lock and starts the file afresh before a
// line would take it past the size limit.
class FileSink {
 public:
  static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& dir,
                                                std::string_view stem,
                                                std::uint64_t max_bytes = max_file_bytes);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Never fails the caller; a line that cannot be written is dropped.
  void write(std::string_view line) noexcept;
  std::filesystem::path path() const { return m_path; }
  std::uint64_t size() const;

 private:
  FileSink(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t max_bytes);
  bool reopen_empty() noexcept;

  std::filesystem::path m_path;
  mutable std::mutex m_mutex;
  int m_fd;
  std::uint64_t m_size;
  std::uint64_t m_max_bytes;
};

// The log opened in the first candidate folder that can be used; `skipped` says why each one
// before it could not ("cannot use <dir>: <reason>"). Fails only when none can be used.
struct OpenedLog {
  std::unique_ptr<FileSink> sink;
  std::vector<std::string> skipped;
};
Result<OpenedLog> open_first_usable(const std::vector<std::filesystem::path>& dirs,
                                    std::string_view stem);

// Installs the process's sink; records before this (or without one) go nowhere.
void install_sink(std::shared_ptr<FileSink> sink);
std::shared_ptr<FileSink> current_sink();

void write_record(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!enabled(level)) {
    return;
  }
  try {
    write_record(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Logging never fails a caller.
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace orrery::logging
