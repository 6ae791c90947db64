#pragma once

// This process is a child sub-reaper: what its descendants leave behind becomes its child. It
// tells the children that some code of its own waits for from those that only came to it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/process.hpp"

namespace orrery::platform {

// `pid`, a child just started, is waited for by the code that started it: nothing here reaps or
// ends it. Reaping it (wait_child, try_wait_child) ends the claim.
void claim_child(std::uint32_t pid);
bool is_claimed(std::uint32_t pid);
void release_child(std::uint32_t pid);

// Held by code that starts a child it waits for itself, from before the start until the child is
// claimed or its session spared, so that gathering never takes that child's end.
std::unique_lock<std::mutex> hold_spawns();

// Reaps the children that came to this process from another session and have ended, as they end:
// claimed children, spared sessions and this process's own session (the toolkit's) are left to
// their own waiters. Gives how many it reaped.
std::size_t gather_ended_adopted();

// Runs gather_ended_adopted every `interval` on a thread of its own for the rest of the run, so
// what the runtime leaves behind does not pile up as zombies of this process. Once per run.
void keep_gathering_adopted(std::chrono::milliseconds interval);

// What runs in the session `sid` was started for the user (a browser through the system opener)
// and outlives this process: nothing here ends it.
void spare_session(std::uint32_t sid);

// Waits at most `bound` for `pids` to end, reaping those that are (or have become) unclaimed
// children of this process.
void reap_when_ended(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds bound);

// Reaps the members of the process group `pgid` that came to this process, other than its
// leader, waiting at most `bound` for those still ending. The leader must be an ended, unreaped
// child: until it is reaped no other group can get that number.
void reap_group_members(std::uint32_t pgid, std::chrono::milliseconds bound);

// Ends every process that came to this process from another session (one that something this
// process started left behind, whatever its environment), with everything below it, and reaps
// them, waiting at most `bound`. Claimed children and spared sessions are left alone; children
// in this process's own session are the toolkit's. Gives the processes it killed, by pid.
std::vector<EndedProcess> end_adopted_processes(std::chrono::milliseconds bound);

}  // namespace orrery::platform
