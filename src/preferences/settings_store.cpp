/*
 * Keeps the one shared settings record in memory and gets it onto disk. set_setting_path looks the
 * dotted path up in a fixed table, applies the JSON value to a copy, checks the size of the whole
 * file text, then swaps the copy in and sends a new generation number over a channel.
 * settings_writer_task waits for those numbers, pauses for the debounce, copies the record under
 * `lock` and writes it while holding `file_lock`; flush and reset_to_defaults write directly with
 * the same lock order. WrittenGeneration holds the highest generation known to be on disk, which
 * lets flush skip when nothing is pending, and WriteReporter turns each write outcome into failure
 * and recovery reports. The shared `writable` flag stops every write path while a file that could
 * not be read must be kept.
 */
#include "preferences/settings_store.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <fmt/core.h>

#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/read_file.hpp"
#include "preferences/settings_json_writer.hpp"
#include "preferences/settings_load.hpp"

namespace orrery::preferences {
namespace {

using logging::target::settings;
using nlohmann::json;

// Added to the report each time a write is skipped because `writable` is false.
constexpr std::string_view kept_unread_reason =
    "the file could not be read at start, so it is kept as it is until the next start";

// Says which JSON type a path takes and which accessor of SettingPath holds its member: Text and
// Lifecycle use `text`, Flag uses `flag`, OptionalText uses `optional_text`.
enum class Accepts { Text, Flag, OptionalText, Lifecycle };

// Only the accessor matching `accepts` is set and the others stay nullptr, so apply must choose by
// `accepts` before calling one.
struct SettingPath {
  std::string_view path;
  Accepts accepts;
  std::string* (*text)(Settings&) = nullptr;
  bool* (*flag)(Settings&) = nullptr;
  std::optional<std::string>* (*optional_text)(Settings&) = nullptr;
};

// The paths pages may set, in lookup order.
const std::array<SettingPath, 12> setting_paths{{
    {"general.theme", Accepts::Text, [](Settings& s) { return &s.general.theme; }},
    {"general.language", Accepts::Text, [](Settings& s) { return &s.general.language; }},
    {"general.launchAtLogin", Accepts::Flag, nullptr,
     [](Settings& s) { return &s.general.launch_at_login; }},
    {"general.defaultProjectFolder", Accepts::OptionalText, nullptr, nullptr,
     [](Settings& s) { return &s.general.default_project_folder; }},
    {"updates.channel", Accepts::Text, [](Settings& s) { return &s.updates.channel; }},
    {"updates.autoCheck", Accepts::Flag, nullptr,
     [](Settings& s) { return &s.updates.auto_check; }},
    {"updates.skippedVersion", Accepts::OptionalText, nullptr, nullptr,
     [](Settings& s) { return &s.updates.skipped_version; }},
    {"updates.lastCheckedAt", Accepts::OptionalText, nullptr, nullptr,
     [](Settings& s) { return &s.updates.last_checked_at; }},
    {"privacy.telemetryEnabled", Accepts::Flag, nullptr,
     [](Settings& s) { return &s.privacy.telemetry_enabled; }},
    {"privacy.crashReportingEnabled", Accepts::Flag, nullptr,
     [](Settings& s) { return &s.privacy.crash_reporting_enabled; }},
    {"advanced.logLevel", Accepts::Text, [](Settings& s) { return &s.advanced.log_level; }},
    {"loom.lifecycleDefault", Accepts::Lifecycle,
     [](Settings& s) { return &s.loom.lifecycle_default; }},
}};

// Linear search over the table by exact, case-sensitive match; any path not listed, such as
// "general.Theme", gives nullptr.
const SettingPath* find_setting_path(std::string_view path) {
  const auto found = std::find_if(setting_paths.begin(), setting_paths.end(),
                                  [&](const SettingPath& entry) { return entry.path == path; });
  return found == setting_paths.end() ? nullptr : &*found;
}

// Checks the JSON type against entry.accepts and writes through the matching accessor into `s`; on
// a refusal this member of `s` is left as it was. The error names the path.
Result<void> apply(const SettingPath& entry, Settings& s, const json& value,
                   const std::string& path) {
  switch (entry.accepts) {
    case Accepts::Text:
      if (!value.is_string()) {
        return fail(fmt::format("invalid type for {}: expected string", path));
      }
      *entry.text(s) = value.get<std::string>();
      return {};
    case Accepts::Flag:
      if (!value.is_boolean()) {
        return fail(fmt::format("invalid type for {}: expected bool", path));
      }
      *entry.flag(s) = value.get<bool>();
      return {};
    case Accepts::OptionalText:
      // A JSON null clears the member, so "updates.skippedVersion": null removes a skipped
      // version.
      if (value.is_null()) {
        *entry.optional_text(s) = std::nullopt;
      } else if (value.is_string()) {
        *entry.optional_text(s) = value.get<std::string>();
      } else {
        return fail(fmt::format("invalid type for {}: expected string or null", path));
      }
      return {};
    // Also refuses a string that is not in lifecycle_defaults, with the text it got in the error;
    // the value goes through `text`, which is why the Lifecycle table entry fills that accessor.
    case Accepts::Lifecycle: {
      if (!value.is_string()) {
        return fail(fmt::format("invalid type for {}: expected string", path));
      }
      const auto& text = value.get_ref<const std::string&>();
      if (std::find(std::begin(lifecycle_defaults), std::end(lifecycle_defaults), text) ==
          std::end(lifecycle_defaults)) {
        return fail(
            fmt::format("invalid value for {}: expected "
                        "ask|use-existing|stop-and-replace|run-alongside, got {}",
                        path, text));
      }
      *entry.text(s) = text;
      return {};
    }
  }
  // Reached only when `accepts` holds a value outside the four enumerators.
  return fail(fmt::format("unknown setting path: {}", path));
}

}  // namespace

// Raises the value only when `generation` is larger; a failed compare_exchange_weak reloads
// `current`, so a higher value published meanwhile ends the loop. With 7 stored, publish(5)
// changes nothing and publish(9) stores 9.
void WrittenGeneration::publish(std::uint64_t generation) {
  auto current = m_value.load();
  while (current < generation && !m_value.compare_exchange_weak(current, generation)) {
  }
}

// Reports every failure and sets the flag so that the next success is reported as a recovery.
void WriteReporter::failed(const std::string& error) {
  m_failing = true;
  if (m_report) {
    m_report(error);
  }
}

// exchange clears the flag and returns its old value, so only the first success after a failure
// calls m_report, with nullopt; successes with no failure before them report nothing.
void WriteReporter::succeeded() {
  if (m_failing.exchange(false) && m_report) {
    m_report(std::nullopt);
  }
}

// A folder that fails the check maps to permission_denied and nothing is written. The text goes
// through settings_sibling(path, "json.tmp"), so settings.json is written by way of
// settings.json.tmp; an empty error_code means success.
std::error_code write_settings_file(const std::filesystem::path& path, const Settings& s) {
  if (auto folder = check_settings_folder(path); !folder) {
    logging::error(settings, "settings: {}", folder.error());
    return std::make_error_code(std::errc::permission_denied);
  }
  return platform::write_file_durably(path, settings_sibling(path, "json.tmp"),
                                      settings_file_text(s));
}

framework::Task<void> settings_writer_task(std::filesystem::path path,
                                           std::shared_ptr<ChangeChannel> changes,
                                           std::shared_ptr<SharedSettings> shared,
                                           std::shared_ptr<WrittenGeneration> written,
                                           std::chrono::milliseconds debounce,
                                           std::shared_ptr<WriteReporter> reporter) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // as_tuple turns the channel's close into an error code instead of an exception; `closed` is
    // that code tested as a bool, and a close ends the task.
    const auto [closed, first] =
        co_await changes->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (closed) {
      co_return;
    }
    std::uint64_t latest = first;
    // Counted from the first signal: later ones join this write instead of delaying it.
    pause.expires_after(debounce);
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));

    // Draining under the lock means every number taken here belongs to a change the copy below
    // holds. Signals 3, 4 and 5 within one debounce give first = 3, then 4 and 5 drained, latest =
    // 5: one write, then publish(5).
    auto guard = co_await shared->lock.lock();
    while (changes->try_receive([&](asio::error_code ec, std::uint64_t generation) {
      if (!ec) {
        latest = std::max(latest, generation);
      }
    })) {
    }
    // The drained generations are not published, so `written` stays behind and flush still sees
    // them as pending and refuses too.
    if (!shared->writable) {
      logging::warn(settings, "settings: not written: the file could not be read at start");
      reporter->failed(fmt::format("{}: {}", path.string(), kept_unread_reason));
      continue;
    }
    const Settings copy = clone_settings(shared->value);
    // file_lock is taken while `lock` is still held, so writes reach the disk in the order their
    // copies were taken.
    auto file_guard = co_await shared->file_lock.lock();
    guard.release();

    const auto failed = write_settings_file(path, copy);
    file_guard.release();
    if (failed) {
      logging::error(settings, "settings: debounced write failed: {}", failed.message());
      reporter->failed(fmt::format("{}: {}", path.string(), failed.message()));
    } else {
      // Published only after a successful write; after a failure `written` stays behind, so a
      // later flush still writes.
      written->publish(latest);
      reporter->succeeded();
    }
  }
}

// The channel's capacity is the largest size_t, so try_send in set_setting_path is not refused for
// lack of room. Generation and written both start at 0, so flush on a new store writes nothing.
SettingsStore::SettingsStore(std::filesystem::path path, asio::any_io_executor executor)
    : m_path(std::move(path)),
      m_executor(std::move(executor)),
      m_settings(std::make_shared<SharedSettings>()),
      m_changes(
          std::make_shared<ChangeChannel>(m_executor, std::numeric_limits<std::size_t>::max())),
      m_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      m_written(std::make_shared<WrittenGeneration>()),
      m_reporter(std::make_shared<WriteReporter>(WriteReport{})) {}

// Built with new because the constructor is private. The reporter is replaced before the spawn so
// the task gets the real one; the task holds only the shared pieces, not the store, so the store
// can be destroyed while it runs. An exception escaping the task is logged by the completion
// handler.
std::shared_ptr<SettingsStore> SettingsStore::create(Settings loaded,
                                                     asio::any_io_executor executor,
                                                     SettingsStoreOptions options) {
  std::shared_ptr<SettingsStore> store(new SettingsStore(options.path, std::move(executor)));
  store->m_settings->value = std::move(loaded);
  store->m_settings->writable = options.writable;
  store->m_reporter = std::make_shared<WriteReporter>(std::move(options.report));
  asio::co_spawn(store->m_executor,
                 settings_writer_task(store->m_path, store->m_changes, store->m_settings,
                                      store->m_written, options.debounce, store->m_reporter),
                 [](std::exception_ptr error) {
                   if (error) {
                     framework::log_escaped_task_exception("settings_writer_task", error);
                   }
                 });
  return store;
}

std::shared_ptr<SettingsStore> open_settings_store(asio::any_io_executor executor,
                                                   WriteReport report) {
  // The replacement leaves defaults as they are, so it may follow every outcome of the load.
  auto loaded = load_settings_file(settings_path());
  replace_legacy_project_folder(loaded.settings);
  return SettingsStore::create(std::move(loaded.settings), std::move(executor),
                               {.writable = loaded.writable, .report = std::move(report)});
}

SettingsStore::~SettingsStore() {
  // Ends the writer once it has finished a write in progress.
  m_changes->close();
}

// The clone is taken under the lock, so a caller never sees a change that is only partly applied.
framework::Task<Settings> SettingsStore::snapshot() {
  const auto guard = co_await m_settings->lock.lock();
  co_return clone_settings(m_settings->value);
}

// The path is looked up before the lock is taken, so an unknown path never waits. The change is
// made on a clone, so a refusal by apply or by the size check leaves the record as it was.
framework::Task<Result<void>> SettingsStore::set_setting_path(std::string path, json value) {
  const SettingPath* entry = find_setting_path(path);
  if (entry == nullptr) {
    co_return fail(fmt::format("unknown setting path: {}", path));
  }
  const auto guard = co_await m_settings->lock.lock();
  Settings changed = clone_settings(m_settings->value);
  if (auto applied = apply(*entry, changed, value, path); !applied) {
    co_return applied;
  }
  // A file the reader would refuse at the next start is never written.
  if (const auto size = settings_file_text(changed).size(); size > platform::small_file_cap) {
    // The whole file is what is too large, whichever member the change touches.
    co_return fail(
        fmt::format("the settings file would pass its size limit: with this {} it would be {} "
                    "bytes, more than the {} it may hold",
                    path, size, platform::small_file_cap));
  }
  // fetch_add(1) + 1 gives the first change generation 1, above the initial written value of 0.
  m_settings->value = std::move(changed);
  // Sent under the lock, so every number the writer drains belongs to a change its copy holds.
  const auto generation = m_generation->fetch_add(1) + 1;
  (void)m_changes->try_send(asio::error_code{}, generation);
  co_return Result<void>{};
}

// Holds both locks for the whole reset, so the writer task and flush wait until it ends.
framework::Task<Result<void>> SettingsStore::reset_to_defaults() {
  auto guard = co_await m_settings->lock.lock();
  auto file_guard = co_await m_settings->file_lock.lock();
  platform::WriteTarget target;
  // Only an error of write_refusal_category stops the reset; any other result from
  // find_write_target goes on.
  if (const auto refused = platform::find_write_target(m_path, target);
      refused.category() == platform::write_refusal_category()) {
    // A file the write would leave alone keeps its settings, in memory as on disk.
    logging::warn(settings, "settings reset: {}: {}", m_path.string(), refused.message());
    co_return fail(refused.message());
  }
  // `writable` becomes true only when the backup succeeded, so an unread file that could not be
  // backed up ends the reset below; a file read at start whose backup failed is still written
  // over.
  if (target.exists) {
    const auto now = std::chrono::system_clock::now();
    // A link stays a link: its file is copied aside and then written through it.
    if (target.through_link) {
      if (auto copied = copy_aside(m_path, "bak", now); !copied) {
        logging::warn(settings, "settings reset: could not copy to backup: {}", copied.error());
      } else {
        m_settings->writable = true;
      }
    } else if (auto moved = move_aside(m_path, "bak", now); !moved) {
      logging::warn(settings, "settings reset: could not rename to backup: {}", moved.error());
    } else {
      // The unread file is safe under its backup name now.
      m_settings->writable = true;
    }
  }
  if (!m_settings->writable) {
    co_return fail("settings file kept: it could not be read or moved aside");
  }
  // The defaults are put in memory before the write, so they stay there even when the write fails.
  m_settings->value = default_settings();
  if (const auto failed = write_settings_file(m_path, m_settings->value)) {
    m_reporter->failed(fmt::format("{}: {}", m_path.string(), failed.message()));
    co_return fail(failed.message());
  }
  m_reporter->succeeded();
  co_return Result<void>{};
}

// Compares the latest generation with the one on disk under the lock: 5 against 5 returns at once,
// even when the file is not writable, while 6 against 5 writes. The generation read here is the
// one the copy holds, so that is the one published.
framework::Task<Result<void>> SettingsStore::flush() {
  auto guard = co_await m_settings->lock.lock();
  const auto generation = m_generation->load();
  if (generation <= m_written->get()) {
    co_return Result<void>{};
  }
  if (!m_settings->writable) {
    co_return fail("settings file kept: it could not be read at start");
  }
  const Settings copy = clone_settings(m_settings->value);
  auto file_guard = co_await m_settings->file_lock.lock();
  guard.release();
  if (const auto failed = write_settings_file(m_path, copy)) {
    logging::error(settings, "settings: flush failed: {}", failed.message());
    m_reporter->failed(fmt::format("{}: {}", m_path.string(), failed.message()));
    co_return fail(failed.message());
  }
  m_written->publish(generation);
  m_reporter->succeeded();
  co_return Result<void>{};
}

// Runs flush on the store's executor and waits on a future. On a timeout the flush is not stopped;
// `self` keeps the store alive until it ends.
Result<void> SettingsStore::flush_blocking(std::chrono::milliseconds timeout) {
  auto done = asio::co_spawn(
      m_executor,
      [self = shared_from_this()]() -> framework::Task<Result<void>> {
        co_return co_await self->flush();
      },
      asio::use_future);
  if (done.wait_for(timeout) != std::future_status::ready) {
    logging::error(settings, "settings: flush did not finish within {} ms", timeout.count());
    return fail("settings flush timed out");
  }
  return done.get();
}

}  // namespace orrery::preferences
