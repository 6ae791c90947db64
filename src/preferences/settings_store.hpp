#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/async_mutex.hpp"
#include "framework/tasks.hpp"
#include "preferences/settings.hpp"

namespace orrery::preferences {

inline constexpr std::chrono::milliseconds settings_debounce{250};

// Sent to every window when a settings write fails, with {"error": the reason}.
inline constexpr std::string_view settings_write_failed_event = "settings://write-failed";
// Sent to every window by the first successful write after a failed one.
inline constexpr std::string_view settings_write_recovered_event = "settings://write-recovered";

// The settings behind their asynchronous lock, plus the lock that orders writes of the file:
// whoever writes takes `file_lock` while still holding `lock`, so writes reach the disk in the
// order their copies were taken and never share the temporary file.
struct SharedSettings {
  framework::AsyncMutex lock;
  framework::AsyncMutex file_lock;
  Settings value;
  // False while the file on disk could not be read in this run: it is kept, never written over.
  std::atomic<bool> writable{true};
};

// Tells the pages whether the settings reached the disk: every failed write with its reason, and
// the first successful write after a failure with nothing. Any thread may call it.
using WriteReport = std::function<void(const std::optional<std::string>& error)>;

// Keeps whether the last write failed, so that only the recovery is reported, not every write.
class WriteReporter {
 public:
  explicit WriteReporter(WriteReport report) : m_report(std::move(report)) {}
  void failed(const std::string& error);
  void succeeded();

 private:
  WriteReport m_report;
  std::atomic<bool> m_failing{false};
};

using ChangeChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::uint64_t)>;

// The last generation known to be on disk. Only ever grows.
class WrittenGeneration {
 public:
  std::uint64_t get() const { return m_value.load(); }
  void publish(std::uint64_t generation);

 private:
  std::atomic<std::uint64_t> m_value{0};
};

struct SettingsStoreOptions {
  std::filesystem::path path = settings_path();
  std::chrono::milliseconds debounce = settings_debounce;
  // False when the load could not read the file, which then must survive this run.
  bool writable = true;
  // Where the outcome of writes is told; nothing when empty.
  WriteReport report = {};
};

// The one shared settings record. Readers copy it under the lock (snapshot); changes go through
// set_setting_path and reach the file through the debounced writer task.
class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  // Starts the writer task on `executor`; writes nothing.
  static std::shared_ptr<SettingsStore> create(Settings loaded, asio::any_io_executor executor,
                                               SettingsStoreOptions options = {});
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::uint64_t generation() const { return m_generation->load(); }
  std::uint64_t written() const { return m_written->get(); }

  // A copy of the current settings, taken under the lock.
  framework::Task<Settings> snapshot();

  // Changes one member by its dotted path. A refusal changes nothing and uses no generation.
  framework::Task<Result<void>> set_setting_path(std::string path, nlohmann::json value);

  // Backs the file up as settings.json.bak.<stamp> (a link's file by a copy, so the link stays),
  // puts the defaults in place and writes them at once, all under the lock. Fails with the
  // write's error, the defaults being in memory either way; a file the write would refuse
  // (read-only, another user's) is refused first, and nothing changes.
  framework::Task<Result<void>> reset_to_defaults();

  // Writes changes that are not on disk yet, without waiting for the debounce.
  framework::Task<Result<void>> flush();
  // The same from a thread outside the task runtime (the exit path), waiting at most `timeout`.
  Result<void> flush_blocking(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  SettingsStore(std::filesystem::path path, asio::any_io_executor executor);

  std::filesystem::path m_path;
  asio::any_io_executor m_executor;
  std::shared_ptr<SharedSettings> m_settings;
  std::shared_ptr<ChangeChannel> m_changes;
  std::shared_ptr<std::atomic<std::uint64_t>> m_generation;
  std::shared_ptr<WrittenGeneration> m_written;
  std::shared_ptr<WriteReporter> m_reporter;
};

// Start-up in one call: load_settings, replace_legacy_project_folder, then the store with its
// writer task. Writes nothing.
std::shared_ptr<SettingsStore> open_settings_store(asio::any_io_executor executor,
                                                   WriteReport report = {});

// Waits for change numbers and writes the whole record `debounce` after the first of a burst.
framework::Task<void> settings_writer_task(std::filesystem::path path,
                                           std::shared_ptr<ChangeChannel> changes,
                                           std::shared_ptr<SharedSettings> settings,
                                           std::shared_ptr<WrittenGeneration> written,
                                           std::chrono::milliseconds debounce,
                                           std::shared_ptr<WriteReporter> reporter);

// Writes the file text of `settings` through settings.json.tmp, flushed and renamed into place;
// creates the folder when missing (a private one for a user without a home). Writes through a
// link to the file it names; leaves a read-only file as it is (see write_file_durably).
std::error_code write_settings_file(const std::filesystem::path& path, const Settings& settings);

}  // namespace orrery::preferences
