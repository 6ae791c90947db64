#include "framework/plugins/autostart.hpp"

#include "platform/self.hpp"

namespace orrery::framework::plugins {

Plugin autostart(std::vector<std::string> args) {
  return Plugin{
      .name = "autostart",
      .init = [args = std::move(args)](const AppHandle& app) -> Result<void> {
        app.manage(std::make_shared<Autostart>(platform::AutostartEntry{
            .identifier = app.config().identifier,
            .name = app.config().package.product_name,
            .executable = platform::executable_path(),
            .args = args,
        }));
        return {};
      },
      .on_exit = {},
  };
}

}  // namespace orrery::framework::plugins
