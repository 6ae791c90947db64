#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/tasks.hpp"
#include "preferences/settings_store.hpp"

namespace orrery::preferences {

// get_settings: the whole document as a JSON object (the in-memory state).
framework::Task<Result<nlohmann::json>> get_settings(std::shared_ptr<SettingsStore> store);

// set_setting {"key": string, "value": any}: null, or the store's refusal text.
framework::Task<Result<nlohmann::json>> set_setting(std::shared_ptr<SettingsStore> store,
                                                    std::string key, nlohmann::json value);

// reset_settings: backs the file up, writes the defaults at once; null or "write defaults: ...".
framework::Task<Result<nlohmann::json>> reset_settings(std::shared_ptr<SettingsStore> store);

// set_autostart {"enabled": bool}: stores the setting first, then asks the system; when the
// system refuses, the previous value is put back and the system's text is the reply.
framework::Task<Result<nlohmann::json>> set_autostart(
    std::shared_ptr<SettingsStore> store, std::shared_ptr<framework::plugins::Autostart> autostart,
    bool enabled);

}  // namespace orrery::preferences
