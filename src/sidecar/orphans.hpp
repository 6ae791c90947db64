#pragma once

#include <vector>

#include "framework/tasks.hpp"
#include "process_discovery/instance.hpp"

namespace orrery::sidecar {

// Ends the runtimes among `candidates` that an earlier shell started and left behind when it
// ended (its marker names a shell that is gone), with what they started: the members of the
// runtime's process group, taken while the runtime still leads it, and every process of this
// user that carries the ended shell's marker. Never this process or anything of this shell's.
framework::Task<void> end_orphans(
    const std::vector<process_discovery::DetectedInstance>& candidates);

}  // namespace orrery::sidecar
