#pragma once

#include <cstdint>
#include <optional>

#include "platform/process.hpp"

namespace orrery::process_discovery {

// The identity of `pid` when it names a loom runtime process of this user: an executable named
// "node" or "orrery-server" whose command line contains "orrery". A lock file may name a pid
// that the system has since given to an unrelated process, which must never be killed for it;
// another user's runtime is not this user's to list, adopt or stop.
std::optional<platform::ProcessIdentity> runtime_identity(std::uint32_t pid);

// True while `pid` is still the very process `seen` describes: it lives, and started when that
// one did. A later process that got the same pid is another.
bool same_process(std::uint32_t pid, const platform::ProcessIdentity& seen);

}  // namespace orrery::process_discovery
