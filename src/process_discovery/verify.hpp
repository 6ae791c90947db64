#pragma once

#include <cstdint>
#include <optional>

#include "platform/process.hpp"

namespace orrery::process_discovery {

// The identity of `pid` when it names a loom runtime process: an executable named "node" or
// "orrery-server" whose command line contains "orrery". A lock file may name a pid that the
// system has since given to an unrelated process, which must never be killed for it.
std::optional<platform::ProcessIdentity> runtime_identity(std::uint32_t pid);

// True while `pid` is still the runtime process that `seen` describes (same start time,
// executable and command line).
bool still_names_runtime(std::uint32_t pid, const platform::ProcessIdentity& seen);

}  // namespace orrery::process_discovery
