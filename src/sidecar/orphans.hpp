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

// Ends every process of this user that carries the marker of a shell that has gone, whether or
// not the runtime that shell started still lives: a shell that was killed or crashed left them
// without its exit's sweep. Runtimes among them are stopped as orphans (above), the rest killed.
// Needs no scan, so a scan that runs out of time leaves nothing behind.
framework::Task<void> end_left_by_gone_shells();

}  // namespace orrery::sidecar
