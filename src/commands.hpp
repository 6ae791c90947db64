#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::commands {

// Short commands answered on the main thread.
nlohmann::json quit(const framework::AppHandle& app);
// Members in the order version, build, commit; then "updateNotice" in a copy whose updates come
// from a package manager.
nlohmann::ordered_json get_app_metadata();
// These two wait for the desktop's opener (a few seconds at most): never on the main thread.
Result<nlohmann::json> open_external_url(const std::string& url);
// Fails when the opener reports that it could not open the folder.
Result<nlohmann::json> open_logs_folder();
nlohmann::json get_server_port(const SharedSidecarState& state);
nlohmann::json get_loom_token(const SharedSidecarState& state);

}  // namespace orrery::commands
