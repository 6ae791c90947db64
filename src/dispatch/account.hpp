#pragma once

#include "dispatch/dispatcher.hpp"
#include "framework/invoke.hpp"

namespace orrery {

// The account commands: sign-in and sign-out, the identity, the account summary, the platform
// address and repository facts. False for any other command.
bool dispatch_account(Command command, framework::InvokeRequest& request);

}  // namespace orrery
