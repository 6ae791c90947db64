#pragma once

#include "common/secret_string.hpp"

namespace orrery::auth {

using orrery::SecretString;
using orrery::wipe_string;

}  // namespace orrery::auth
