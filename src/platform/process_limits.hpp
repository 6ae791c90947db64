#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace orrery::platform {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that
// whatever the program opens next (the display connection, an event descriptor) never takes
// their place and receives what is meant for standard output or error.
void ensure_standard_descriptors() noexcept;

// Fails with a message saying what is needed when the address-space limit (ulimit -v) is below
// `needed_bytes`.
Result<void> check_address_space(std::uint64_t needed_bytes);

}  // namespace orrery::platform
