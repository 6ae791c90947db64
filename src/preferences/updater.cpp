/*
 * Runs update checks, downloads with installs, and cancels for the app. run_update_check and
 * download_and_install_update first refuse when a package manager brings updates, then copy
 * UpdaterState and take its operation lock with try_take, so only one of them runs at a time. They
 * move the status with set_status and emit events to pages, while the network and disk work runs
 * on the blocking pool through spawn_blocking. cancel_update only sets the shared cancel flag,
 * which the install and ProgressReporter read, and turns a Downloading status back to Idle. A
 * check compares the release with the skipped version from a settings snapshot and records
 * updates.lastCheckedAt when a SettingsStore is managed.
 */
#include "preferences/updater.hpp"

#include <limits>

#include "dispatch/command_args.hpp"
#include "logging.hpp"
#include "platform/self.hpp"
#include "preferences/settings_store.hpp"
#include "preferences/updater_clock.hpp"

namespace orrery::preferences {
namespace {

using framework::AppHandle;
using framework::Task;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Returns a copy of the managed state; its cancel flag, status and options are reached through
// pointers, so the copy still works on the shared objects. Fails with state_not_managed, naming
// the command, when no state is managed.
Result<UpdaterState> updater_state(const AppHandle& app, std::string_view command) {
  if (auto record = app.try_state<UpdaterState>()) {
    return *record;
  }
  return fail(state_not_managed("updater", command));
}

// Gives JSON null for nullopt, so the key is always present for pages.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

void emit_error(const AppHandle& app, const std::string& message) {
  ordered_json payload;
  payload["message"] = message;
  app.emit(event_error, payload);
}

// Answers a check that found another operation running, from the current status: Available or
// Installed give available with their version and notes; any other status gives a
// default-constructed result.
UpdateCheckResult busy_answer(const UpdateStatus& status) {
  if (const auto* available = std::get_if<update_status::Available>(&status)) {
    return {true, available->version, available->notes};
  }
  if (const auto* installed = std::get_if<update_status::Installed>(&status)) {
    return {true, installed->version, installed->notes};
  }
  return {};
}

// Sets the Error status before emitting the error event.
Task<void> report_update_error(AppHandle app, std::string message, UpdaterState state) {
  UpdateStatus next = update_status::Error{message};
  co_await set_status(state, std::move(next));
  emit_error(app, message);
}

// Only Downloading is turned to Idle; any other status, Installed for one, stays as it is.
Task<void> cancel_update_task(std::shared_ptr<StatusCell> status) {
  auto guard = co_await status->lock.lock();
  if (std::holds_alternative<update_status::Downloading>(status->value)) {
    status->value = update_status::Idle{};
  }
}

// Counts what arrived and tells pages; silent once a cancel was asked for.
class ProgressReporter {
 public:
  // Made once per install, so the byte count starts at 0 for each download.
  ProgressReporter(AppHandle app, std::shared_ptr<std::atomic<bool>> cancel)
      : m_app(std::move(app)), m_cancel(std::move(cancel)) {}

  void operator()(std::uint64_t length, std::optional<std::uint64_t> announced) {
    if (m_cancel->load()) {
      return;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturating sum: with m_downloaded at max - 10, a length of 20 gives max instead of wrapping.
    m_downloaded = length > max - m_downloaded ? max : m_downloaded + length;
    // The first announced total is kept; later announced values are ignored.
    if (!m_total) {
      m_total = announced;
    }
    ordered_json payload;
    payload["bytes"] = m_downloaded;
    payload["total"] = m_total ? ordered_json(*m_total) : ordered_json(nullptr);
    m_app.emit(event_progress, payload);
  }

 private:
  AppHandle m_app;
  std::shared_ptr<std::atomic<bool>> m_cancel;
  std::uint64_t m_downloaded = 0;
  std::optional<std::uint64_t> m_total;
};

}  // namespace

UpdaterOptions UpdaterOptions::defaults() {
  UpdaterOptions options;
  options.install_target = platform::executable_path();
  return options;
}

nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
  ordered_json object;
  object["available"] = result.available;
  object["version"] = optional_text(result.version);
  object["notes"] = optional_text(result.notes);
  return object;
}

void emit_update_check_result(const AppHandle& app, std::string_view event,
                              const UpdateCheckResult& result) {
  app.emit(event, to_json(result));
}

// Uses the managed options when there are any, otherwise a default-constructed UpdaterOptions. The
// lambda captures copies, so the blocking thread reads nothing shared with the app while it runs.
Task<Result<std::optional<Release>>> fetch_update(AppHandle app) {
  auto options = std::make_shared<UpdaterOptions>(UpdaterOptions{});
  if (auto record = app.try_state<UpdaterState>()) {
    options = std::make_shared<UpdaterOptions>(*record->options);
  }
  // The blocking pool needs a default-constructible result.
  auto fetch = [config = app.config().updater, version = app.config().package.version,
                options = std::move(options)] {
    return std::optional(fetch_release(config, version, *options));
  };
  auto fetched = co_await app.tasks().spawn_blocking(std::move(fetch));
  co_return std::move(*fetched);
}

// Does nothing without a store. The value goes through set_setting_path, so it reaches the disk by
// the debounced writer; a refusal is only logged.
Task<void> persist_last_checked_at(AppHandle app) {
  auto store = app.try_state<SettingsStore>();
  if (!store) {
    co_return;
  }
  std::string path = "updates.lastCheckedAt";
  json value = format_utc_seconds(unix_seconds(std::chrono::system_clock::now()));
  auto changed = co_await store->set_setting_path(std::move(path), std::move(value));
  if (!changed) {
    logging::warn(logging::target::updater, "updater: could not persist lastCheckedAt: {}",
                  changed.error());
  }
}

// Optimising, GCC sees the inlined allocation of an Asio coroutine frame and the frame's own
// operator delete, and reports them as mismatched although they are a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<Result<UpdateCheckResult>> run_update_check(AppHandle app) {
  // Nothing to ask anyone: the package manager brings the updates, and no status or page
  // changes.
  if (app.config().updater.package_managed) {
    co_return fail(std::string(package_manager_notice));
  }
  auto state = updater_state(app, "check_for_updates");
  if (!state) {
    co_return fail(state.error());
  }
  // When another operation holds the lock, the status is left as it is and the answer is built
  // from it, without an error.
  auto operation = OperationGuard::try_take(state->operation_lock);
  if (!operation) {
    const UpdateStatus current = co_await read_status(*state);
    co_return busy_answer(current);
  }
  UpdateStatus checking = update_status::Checking{};
  co_await set_status(*state, std::move(checking));

  auto fetched = co_await fetch_update(app);
  if (!fetched) {
    UpdateStatus failed = update_status::Error{fetched.error()};
    co_await set_status(*state, std::move(failed));
    emit_error(app, fetched.error());
    co_return fail(fetched.error());
  }

  UpdateCheckResult result;
  if (!fetched->has_value()) {
    UpdateStatus up_to_date = update_status::UpToDate{};
    co_await set_status(*state, std::move(up_to_date));
  } else {
    const Release& release = **fetched;
    std::optional<std::string> skipped;
    if (auto store = app.try_state<SettingsStore>()) {
      const Settings copy = co_await store->snapshot();
      skipped = copy.updates.skipped_version;
    }
    result.version = release.version;
    result.notes = release.notes;
    UpdateStatus next = update_status::UpToDate{};
    // A release equal to the skipped version gives UpToDate with version and notes filled but
    // available false; with no store, `skipped` is nullopt, which never equals a version, so the
    // release counts as available.
    if (skipped != release.version) {
      result.available = true;
      next = update_status::Available{release.version, release.notes};
    }
    co_await set_status(*state, std::move(next));
  }
  // Reached after every fetch that succeeded, up to date or not; a failed fetch does not record
  // the time.
  co_await persist_last_checked_at(app);
  emit_update_check_result(app, event_check_result, result);
  co_return result;
}

Task<Result<json>> download_and_install_update(AppHandle app) {
  if (app.config().updater.package_managed) {
    co_return fail(std::string(package_manager_notice));
  }
  auto state = updater_state(app, "download_and_install_update");
  if (!state) {
    co_return fail(state.error());
  }
  auto operation = OperationGuard::try_take(state->operation_lock);
  if (!operation) {
    co_return fail("an update operation is already in progress");
  }
  // Clears a cancel left from an earlier operation before this one starts.
  state->cancel_requested->exchange(false);

  auto fetched = co_await fetch_update(app);
  if (!fetched) {
    // Reported on its own, before the lock goes and the reply is sent.
    app.tasks().spawn(report_update_error(app, fetched.error(), *state), "report_update_error");
    co_return fail(fetched.error());
  }
  if (!fetched->has_value()) {
    UpdateStatus up_to_date = update_status::UpToDate{};
    co_await set_status(*state, std::move(up_to_date));
    co_return fail("no update available");
  }
  const Release release = **fetched;
  UpdateStatus downloading = update_status::Downloading{};
  co_await set_status(*state, std::move(downloading));

  // The callback holds `progress` by reference, which is valid because both live only for the call
  // to download_and_install.
  auto install = [release, config = app.config().updater, options = state->options,
                  cancel = state->cancel_requested, app] {
    ProgressReporter progress(app, cancel);
    return download_and_install(
        release, config, *options, cancel,
        [&progress](std::uint64_t length, std::optional<std::uint64_t> total) {
          progress(length, total);
        });
  };
  const Result<void> installed = co_await app.tasks().spawn_blocking(std::move(install));

  // The reply follows the disk: a cancel that came after the rename point changes nothing.
  if (!installed && state->cancel_requested->load()) {
    UpdateStatus idle = update_status::Idle{};
    co_await set_status(*state, std::move(idle));
    state->cancel_requested->exchange(false);
    co_return fail("update cancelled");
  }
  if (!installed) {
    UpdateStatus failed = update_status::Error{installed.error()};
    co_await set_status(*state, std::move(failed));
    emit_error(app, installed.error());
    co_return fail(installed.error());
  }
  // The cancel flag is cleared after a successful install too, so a cancel that came too late does
  // not reach the next operation.
  state->cancel_requested->exchange(false);
  // Both statuses are set in turn: Installing, then Installed with the release's version and
  // notes.
  UpdateStatus installing = update_status::Installing{};
  co_await set_status(*state, std::move(installing));
  UpdateStatus done = update_status::Installed{release.version, release.notes};
  co_await set_status(*state, std::move(done));
  ordered_json payload;
  payload["version"] = release.version;
  payload["notes"] = optional_text(release.notes);
  app.emit(event_restart_required, payload);
  co_return json(nullptr);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Sets the flag before spawning the status change and reports success even when no operation is
// running.
Result<void> cancel_update(const AppHandle& app) {
  auto state = updater_state(app, "cancel_update");
  if (!state) {
    return fail(state.error());
  }
  state->cancel_requested->exchange(true);
  app.tasks().spawn(cancel_update_task(state->status), "cancel_update_task");
  return {};
}

}  // namespace orrery::preferences
