#pragma once

#include "dispatch/dispatcher.hpp"
#include "framework/invoke.hpp"

namespace orrery {

// Serves check_for_updates, download_and_install_update and cancel_update; false for others.
bool dispatch_updates(Command command, framework::InvokeRequest& request);

}  // namespace orrery
