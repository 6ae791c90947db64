#include "framework/plugins/single_instance.hpp"

#include <unistd.h>

#include "logging.hpp"
#include "platform/self.hpp"
#include "platform/single_instance.hpp"

namespace orrery::framework::plugins {

Plugin single_instance(std::string identifier, SecondInstanceFn on_second_instance) {
  auto primary = std::make_shared<std::unique_ptr<platform::PrimaryInstance>>();
  return Plugin{
      .name = "single-instance",
      .init = [identifier = std::move(identifier),
               on_second_instance = std::move(on_second_instance),
               primary](const AppHandle& app) -> Result<void> {
        const platform::Handover mine{app.args(), platform::current_dir()};
        auto claim = platform::claim_single_instance(identifier, mine);
        if (!claim) {
          return fail(claim.error());
        }
        if (std::holds_alternative<platform::HandedOver>(*claim)) {
          // The running copy has our arguments; this start ends before any window exists.
          ::_exit(0);
        }
        *primary = std::move(std::get<0>(*claim));
        (*primary)->listen([app, on_second_instance](platform::Handover handover) {
          // The listener thread hands over and goes back to listening; it never waits.
          app.post_to_main([app, on_second_instance, handover = std::move(handover)] {
            on_second_instance(app, handover.args, handover.cwd);
          });
        });
        return {};
      },
      .on_exit = [primary] { primary->reset(); },
      .commands = {},
  };
}

}  // namespace orrery::framework::plugins
