/*
 * Maps the updater plugin's page commands onto the shared update routines, each body run by
 * spawn_command as a task that replies once with its result. The check body reshapes the shared
 * check result into this plugin's reply; both download names share one body; install performs
 * nothing and only reports whether an installed package exists.
 */
#include "dispatch/updater_plugin.hpp"

#include <variant>

#include "dispatch/support.hpp"
#include "preferences/updater.hpp"

namespace orrery {
namespace {

using framework::InvokeRequest;
using framework::Task;
using json = nlohmann::json;

Task<Result<nlohmann::ordered_json>> check_task(InvokeRequest& request) {
  auto result = co_await preferences::run_update_check(request.app);
  if (!result) {
    co_return fail(result.error());
  }
  // No update available answers null, not an object.
  if (!result->available) {
    co_return nlohmann::ordered_json(nullptr);
  }
  nlohmann::ordered_json update;
  // A result without a version still sends the key, as an empty string.
  update["version"] = result->version.value_or("");
  update["currentVersion"] = request.app.config().package.version;
  update["body"] = result->notes ? json(*result->notes) : json(nullptr);
  co_return update;
}

Task<Result<json>> download_and_install_task(InvokeRequest& request) {
  co_return co_await preferences::download_and_install_update(request.app);
}

Task<Result<json>> install_task(InvokeRequest& request) {
  auto state = dispatch::managed<preferences::UpdaterState>(request, "state");
  if (!state) {
    co_return fail(state.error());
  }
  const auto status = co_await preferences::read_status(**state);
  // Succeeds only when the updater status already reads Installed.
  if (!std::holds_alternative<preferences::update_status::Installed>(status)) {
    co_return fail("no downloaded update to install");
  }
  co_return json(nullptr);
}

}  // namespace

bool serve_updater_plugin_command(InvokeRequest& request) {
  const auto& command = request.command;
  if (command == "updater.check") {
    dispatch::spawn_command(request, check_task);
  } else if (command == "updater.download" || command == "updater.download_and_install") {
    dispatch::spawn_command(request, download_and_install_task);
  } else if (command == "updater.install") {
    dispatch::spawn_command(request, install_task);
  } else {
    // The request is left unmoved here, so another handler can still serve it.
    return false;
  }
  return true;
}

}  // namespace orrery
