/*
 * Command handlers that put a SettingsStore behind a JSON reply. Each awaits the store, turns its
 * failure text into a Result error, and otherwise replies with null or the settings object.
 * set_autostart is the one that works across two places. It records launch_at_login in the store
 * before toggling the system autostart entry, and puts the stored value back when the system call
 * fails.
 */
#include "preferences/settings_commands.hpp"

#include "logging.hpp"

namespace orrery::preferences {
namespace {

// The key path given to the store for the launch-at-login flag, used both for the change and for
// the rollback.
constexpr const char* launch_at_login_path = "general.launchAtLogin";

}  // namespace

framework::Task<Result<nlohmann::json>> get_settings(std::shared_ptr<SettingsStore> store) {
  // Converts a copy taken from the store; a std::exception thrown during conversion becomes an
  // error reply instead of leaving the task.
  const Settings copy = co_await store->snapshot();
  try {
    co_return settings_to_json(copy);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

framework::Task<Result<nlohmann::json>> set_setting(std::shared_ptr<SettingsStore> store,
                                                    std::string key, nlohmann::json value) {
  auto changed = co_await store->set_setting_path(std::move(key), std::move(value));
  if (!changed) {
    co_return fail(changed.error());
  }
  co_return nlohmann::json(nullptr);
}

framework::Task<Result<nlohmann::json>> reset_settings(std::shared_ptr<SettingsStore> store) {
  auto reset = co_await store->reset_to_defaults();
  if (!reset) {
    co_return fail("write defaults: " + reset.error());
  }
  co_return nlohmann::json(nullptr);
}

framework::Task<Result<nlohmann::json>> set_autostart(
    std::shared_ptr<SettingsStore> store, std::shared_ptr<framework::plugins::Autostart> autostart,
    bool enabled) {
  using logging::target::commands;
  // The value to restore is read before the change, so a rollback returns to whatever the store
  // held at this moment.
  const bool previous = (co_await store->snapshot()).general.launch_at_login;

  auto persisted = co_await store->set_setting_path(launch_at_login_path, enabled);
  if (!persisted) {
    logging::warn(commands, "set_autostart: could not persist launchAtLogin={}: {}", enabled,
                  persisted.error());
    co_return fail(persisted.error());
  }

  const auto toggled = enabled ? autostart->enable() : autostart->disable();
  if (toggled) {
    co_return nlohmann::json(nullptr);
  }
  logging::warn(commands, "set_autostart: OS toggle failed ({}); restoring launchAtLogin={}",
                toggled.error(), previous);
  // When the restore also fails, the stored flag and the system state disagree; this is only
  // logged, and the reply still carries the system's error, not the restore's.
  if (auto restored = co_await store->set_setting_path(launch_at_login_path, previous); !restored) {
    logging::error(commands,
                   "set_autostart: could not restore launchAtLogin={} after OS failure: {}",
                   previous, restored.error());
  }
  co_return fail(toggled.error());
}

}  // namespace orrery::preferences
