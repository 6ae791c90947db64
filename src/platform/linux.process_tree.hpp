#pragma once

// Private to the Linux platform layer: the parent-child relations of the processes in view.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace orrery::platform {

using ChildrenMap = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Parent -> children of every process, by a scan of /proc.
ChildrenMap process_tree();

// Every process below `root` in `tree`.
std::vector<std::uint32_t> descendants_of(std::uint32_t root, const ChildrenMap& tree);

}  // namespace orrery::platform
