#include "sidecar/orphans.hpp"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "logging.hpp"
#include "platform/process.hpp"
#include "process_discovery/verify.hpp"
#include "sidecar/process_control.hpp"
#include "sidecar/shell_marker.hpp"

namespace orrery::sidecar {
namespace {

using namespace std::chrono_literals;
using process_discovery::DetectedInstance;
constexpr auto target = logging::target::sidecar;

// A process this shell must keep: itself, one in its own group, one it started.
bool belongs_to_this_shell(std::uint32_t pid) {
  const auto self = platform::current_process_id();
  return pid == self || platform::process_group(pid) == platform::process_group(self) ||
         platform::process_start_env(pid, shell_marker_name) == own_shell_marker();
}

using Seen = std::vector<std::pair<std::uint32_t, platform::ProcessIdentity>>;

// The other members of the group the runtime `pid` leads. The number is that group's only
// while its leader lives, so the list counts only when the leader is still the runtime seen.
Seen group_members(std::uint32_t pid, const platform::ProcessIdentity& runtime) {
  Seen members;
  if (platform::process_group(pid) != pid) {
    return members;
  }
  for (const auto member : platform::user_group_members(pid)) {
    if (member == pid || belongs_to_this_shell(member)) {
      continue;
    }
    if (auto identity = platform::process_identity(member)) {
      members.emplace_back(member, std::move(*identity));
    }
  }
  if (!process_discovery::same_process(pid, runtime)) {
    members.clear();
  }
  return members;
}

// Kills the group members still the processes seen, then everything of this user that carries
// `marker`: a killed process's children carry it too and may be started meanwhile, so a few
// rounds.
std::size_t end_left_behind(const Seen& members, const std::optional<std::string>& marker) {
  std::set<std::uint32_t> ended;
  for (const auto& [member, identity] : members) {
    if (process_discovery::same_process(member, identity)) {
      platform::kill_process(member);
      ended.insert(member);
    }
  }
  for (int round = 0; marker && round < 4; ++round) {
    bool found = false;
    for (const auto pid : platform::user_processes_marked(shell_marker_name, *marker)) {
      if (!ended.contains(pid) && !belongs_to_this_shell(pid)) {
        platform::kill_process(pid);
        ended.insert(pid);
        found = true;
      }
    }
    if (!found) {
      break;
    }
  }
  return ended.size();
}

framework::Task<void> end_orphan(std::uint32_t pid) {
  auto seen = process_discovery::runtime_identity(pid);
  if (!seen) {
    logging::warn(target, "pid {} no longer names a loom runtime; leaving it alone", pid);
    co_return;
  }
  // The ended shell's marker, which the runtime's helpers inherited.
  const auto marker = platform::process_start_env(pid, shell_marker_name);
  const auto members = group_members(pid, *seen);
  logging::warn(target,
                "found orphaned App-shell sidecar pid {} on boot; terminating before spawning a "
                "new one",
                pid);
  (void)co_await stop_runtime_process(pid, std::move(*seen), 1s);
  if (const auto ended = end_left_behind(members, marker); ended > 0) {
    logging::warn(target, "ended {} process(es) orphaned sidecar pid {} left behind", ended, pid);
  }
}

}  // namespace

framework::Task<void> end_orphans(const std::vector<DetectedInstance>& candidates) {
  for (const auto& candidate : candidates) {
    // Its parent says nothing: a sub-reaper such as the desktop's service manager adopts it, and
    // a runtime started by hand or by a service has a live parent of its own.
    if (candidate.source != process_discovery::InstanceSource::AppShell ||
        runtime_owner(candidate.pid) != RuntimeOwner::GoneShell) {
      continue;
    }
    co_await end_orphan(candidate.pid);
  }
}

framework::Task<void> end_left_by_gone_shells() {
  auto listing = framework::tasks().spawn_blocking([] {
    std::map<std::string, std::vector<std::uint32_t>> by_marker;
    for (auto& [pid, marker] : platform::user_processes_carrying(shell_marker_name)) {
      if (marker_owner(marker) == RuntimeOwner::GoneShell && !belongs_to_this_shell(pid)) {
        by_marker[marker].push_back(pid);
      }
    }
    return by_marker;
  });
  const auto by_marker = co_await std::move(listing);
  for (const auto& [marker, pids] : by_marker) {
    // The runtimes first, politely and with their groups, while they still lead them.
    for (const auto pid : pids) {
      if (process_discovery::runtime_identity(pid) && platform::process_group(pid) == pid) {
        co_await end_orphan(pid);
      }
    }
    if (const auto ended = end_left_behind({}, marker); ended > 0) {
      logging::warn(target, "ended {} process(es) left behind by a shell that has gone ({})", ended,
                    marker);
    }
  }
}

}  // namespace orrery::sidecar
