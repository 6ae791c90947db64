/*
 * Builds a parent-to-children map of the running processes by parsing each numeric /proc entry as
 * a pid and asking parent_pid for its parent, then walks that map to list everything under one
 * root. reap_ended splits a pid-to-name map into the pid list handed to reap_when_ended and the
 * EndedProcess list it returns, both in ascending pid order.
 */
#include "platform/linux.process_tree.hpp"

#include <charconv>
#include <filesystem>
#include <string>

#include "platform/adopted.hpp"
#include "platform/process.hpp"

namespace orrery::platform {

ChildrenMap process_tree() {
  ChildrenMap children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries such as "self" fail the parse, and a name like "12a" leaves characters unread; both
    // are skipped, so only all-digit names that fit in 32 bits count as pids.
    if (error != std::errc() || end != name.data() + name.size() || name.empty()) {
      continue;
    }
    // A process whose parent cannot be found is left out of the map entirely.
    if (const auto parent = parent_pid(pid)) {
      children[*parent].push_back(pid);
    }
  }
  return children;
}

std::vector<std::uint32_t> descendants_of(std::uint32_t root, const ChildrenMap& tree) {
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> pending{root};
  // Depth first with an explicit stack, and the root itself is never reported; for tree {1:[2,3],
  // 3:[4]} and root 1, 3 is popped before 2 and the result is 2, 3, 4.
  while (!pending.empty()) {
    const auto next = pending.back();
    pending.pop_back();
    if (const auto below = tree.find(next); below != tree.end()) {
      for (const auto child : below->second) {
        found.push_back(child);
        pending.push_back(child);
      }
    }
  }
  return found;
}

std::string name_before_ending(std::uint32_t pid) {
  const auto identity = process_identity(pid);
  return identity ? identity->exe_name : std::string();
}

std::vector<EndedProcess> reap_ended(const std::map<std::uint32_t, std::string>& killed,
                                     std::chrono::milliseconds bound) {
  std::vector<std::uint32_t> pids;
  std::vector<EndedProcess> ended;
  // std::map iterates in ascending pid order, so pids and ended line up entry for entry.
  for (const auto& [pid, name] : killed) {
    pids.push_back(pid);
    ended.push_back({pid, name});
  }
  reap_when_ended(pids, bound);
  return ended;
}

}  // namespace orrery::platform
