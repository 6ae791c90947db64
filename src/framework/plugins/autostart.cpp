/*
 * Plugin that registers an Autostart record for the running executable and serves the page's
 * autostart commands through it. The record is built once at init from the configuration and the
 * current executable path. serve looks the record up on each call and answers through the
 * request's responder: null for a change, a bool for the query, or a rejection carrying the
 * system's error.
 */
#include "framework/plugins/autostart.hpp"

#include "framework/invoke.hpp"
#include "platform/self.hpp"

namespace orrery::framework::plugins {
namespace {

// The page commands: "autostart.enable", "autostart.disable", "autostart.is_enabled".
bool serve(InvokeRequest& request) {
  const auto record = request.app.try_state<Autostart>();
  // Without the managed record, no command is answered here.
  if (!record) {
    return false;
  }
  const auto& command = request.command;
  // A placeholder failure; each branch that reaches the reply below overwrites it, and the query
  // and unknown commands return earlier.
  Result<void> changed = fail("");
  if (command == "autostart.enable") {
    changed = record->enable();
  } else if (command == "autostart.disable") {
    changed = record->disable();
  } else if (command == "autostart.is_enabled") {
    const auto enabled = record->is_enabled();
    if (enabled) {
      request.responder.resolve(*enabled);
    } else {
      request.responder.reject(enabled.error());
    }
    return true;
  } else {
    // False: this handler did not answer the command.
    return false;
  }
  if (changed) {
    request.responder.resolve(nullptr);
  } else {
    request.responder.reject(changed.error());
  }
  return true;
}

}  // namespace

Plugin autostart(std::vector<std::string> args) {
  return Plugin{
      .name = "autostart",
      .init = [args = std::move(args)](const AppHandle& app) -> Result<void> {
        // The args are stored in the entry, so every login start passes the same arguments.
        app.manage(std::make_shared<Autostart>(platform::AutostartEntry{
            .identifier = app.config().identifier,
            .name = app.config().package.product_name,
            .executable = platform::executable_path(),
            .args = args,
        }));
        return {};
      },
      .on_exit = {},
      .commands = serve,
  };
}

}  // namespace orrery::framework::plugins
