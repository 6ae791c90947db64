/*
 * Serves the shell's update commands. Check and download run as spawned tasks that reply once;
 * cancel replies on the calling thread. Unknown commands return false without replying.
 */
#include "dispatch/updates.hpp"

#include "dispatch/support.hpp"
#include "preferences/updater.hpp"

namespace orrery {
namespace {

using framework::InvokeRequest;
using framework::Task;
using json = nlohmann::json;

// Ordered: the reply keeps "available", "version", "notes" in that order.
Task<Result<nlohmann::ordered_json>> check_for_updates_task(InvokeRequest& request) {
  auto result = co_await preferences::run_update_check(request.app);
  if (!result) {
    co_return fail(result.error());
  }
  co_return preferences::to_json(*result);
}

Task<Result<json>> download_and_install_task(InvokeRequest& request) {
  co_return co_await preferences::download_and_install_update(request.app);
}

}  // namespace

bool dispatch_updates(Command command, InvokeRequest& request) {
  switch (command) {
    case Command::check_for_updates:
      dispatch::spawn_command(request, check_for_updates_task);
      return true;
    case Command::download_and_install_update:
      dispatch::spawn_command(request, download_and_install_task);
      return true;
    // Cancelling does not wait on anything, so it replies directly, null on success or the error
    // text, instead of going through spawn_command.
    case Command::cancel_update: {
      const auto cancelled = preferences::cancel_update(request.app);
      if (cancelled) {
        request.responder.resolve(json(nullptr));
      } else {
        request.responder.reject(cancelled.error());
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace orrery
