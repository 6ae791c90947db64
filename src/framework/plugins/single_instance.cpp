#include "framework/plugins/single_instance.hpp"

#include <unistd.h>

#include "logging.hpp"
#include "platform/self.hpp"
#include "platform/single_instance.hpp"

namespace orrery::framework::plugins {
namespace {

// Without a channel this copy runs on its own: a later start cannot hand over to it, which is
// better than not starting at all.
void run_without_handover(const std::string& why) {
  logging::warn(logging::target::root, "single instance: {}; starting without hand-over", why);
}

}  // namespace

Plugin single_instance(std::string identifier, SecondInstanceFn on_second_instance) {
  auto primary = std::make_shared<std::unique_ptr<platform::PrimaryInstance>>();
  return Plugin{
      .name = "single-instance",
      .init = [on_second_instance = std::move(on_second_instance),
               primary](const AppHandle& app) -> Result<void> {
        if (!*primary) {
          return {};
        }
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
      // A second start needs no display to hand over: a link opened from a terminal or another
      // session reaches the running copy.
      .init_before_display = [identifier = std::move(identifier),
                              primary](const AppHandle& app) -> Result<void> {
        auto place = platform::single_instance_dir(identifier);
        if (!place) {
          run_without_handover("no folder for the channel: " + place.error());
          return {};
        }
        for (const auto& reason : place->passed_over) {
          logging::info(logging::target::root, "single instance: {}; using {}", reason,
                        place->dir.string());
        }
        const platform::Handover mine{app.args(), platform::current_dir()};
        auto claim = platform::claim_single_instance(place->dir, mine);
        if (!claim) {
          run_without_handover(claim.error());
          return {};
        }
        if (std::holds_alternative<platform::HandedOver>(*claim)) {
          // The running copy has our arguments; this start ends before any window exists.
          ::_exit(0);
        }
        *primary = std::move(std::get<0>(*claim));
        return {};
      },
  };
}

}  // namespace orrery::framework::plugins
