#pragma once

#include "quota/token_access.hpp"

namespace orrery::auth {

// The quota's way to the GitHub token: the token store's bounded calls.
quota::TokenAccess keyring_token_access();

}  // namespace orrery::auth
