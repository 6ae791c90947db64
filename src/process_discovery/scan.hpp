#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "framework/tasks.hpp"
#include "process_discovery/instance.hpp"

namespace orrery::process_discovery {

// Lock instances first, then each query instance whose pid is not yet in the list.
std::vector<DetectedInstance> merge_instances(std::vector<DetectedInstance> locks,
                                              const std::vector<DetectedInstance>& queried);

// The lock files (pruned on the way) and the process query; blocking, never fails.
std::vector<DetectedInstance> scan_blocking();

framework::Task<std::vector<DetectedInstance>> scan();

inline constexpr std::chrono::milliseconds scan_budget{500};

// Runs `scan_fn` on the blocking pool and gives up after `budget`, logging a warning and
// giving the empty list; the abandoned scan's result is dropped.
using ScanFn = std::function<std::vector<DetectedInstance>()>;
framework::Task<std::vector<DetectedInstance>> scan_with_budget(
    ScanFn scan_fn = scan_blocking, std::chrono::milliseconds budget = scan_budget);

}  // namespace orrery::process_discovery
