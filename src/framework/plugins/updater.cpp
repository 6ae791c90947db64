/*
 * Wraps the application's own command handler as the updater plugin, with an empty init step and
 * no exit step.
 */
#include "framework/plugins/updater.hpp"

#include "framework/invoke.hpp"

namespace orrery::framework::plugins {

Plugin updater(std::function<bool(InvokeRequest&)> commands) {
  return Plugin{
      .name = "updater",
      .init = [](const AppHandle&) -> Result<void> { return {}; },
      .on_exit = {},
      .commands = std::move(commands),
  };
}

}  // namespace orrery::framework::plugins
