#pragma once

#include "dispatch/dispatcher.hpp"
#include "framework/invoke.hpp"

namespace orrery {

// Serves the quota commands and the default project folder picker, each as a task. False for
// any other command. The quota commands that need the token read the managed
// `quota::TokenAccess`; the picker reads the managed `framework::plugins::Dialogs`.
bool dispatch_quota(Command command, framework::InvokeRequest& request);

}  // namespace orrery
