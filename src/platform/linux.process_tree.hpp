#pragma once

// Private to the Linux platform layer: the parent-child relations of the processes in view.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process.hpp"

namespace orrery::platform {

using ChildrenMap = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Parent -> children of every process, by a scan of /proc.
ChildrenMap process_tree();

// Every process below `root` in `tree`.
std::vector<std::uint32_t> descendants_of(std::uint32_t root, const ChildrenMap& tree);

// The executable's name of a process about to be ended, for the sweep's account; empty when it
// cannot be read.
std::string name_before_ending(std::uint32_t pid);

// Reaps the ended processes `killed` (pid -> name), waiting at most `bound`, and gives them by pid.
std::vector<EndedProcess> reap_ended(const std::map<std::uint32_t, std::string>& killed,
                                     std::chrono::milliseconds bound);

}  // namespace orrery::platform
