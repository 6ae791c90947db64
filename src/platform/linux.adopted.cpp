#include "platform/adopted.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/linux.process_tree.hpp"
#include "platform/process.hpp"

namespace orrery::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::uint32_t> claimed;
  std::set<std::uint32_t> spared_sessions;
};

Registry& registry() {
  // Never destroyed: detached threads still reap while the process ends.
  static auto* const shared = std::make_unique<Registry>().release();
  return *shared;
}

bool is_spared_session(std::uint32_t sid) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.spared_sessions.contains(sid);
}

std::optional<std::uint32_t> session_of(std::uint32_t pid) {
  const pid_t sid = ::getsid(static_cast<pid_t>(pid));
  return sid < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(sid));
}

std::optional<std::uint32_t> group_of(std::uint32_t pid) {
  const pid_t pgid = ::getpgid(static_cast<pid_t>(pid));
  return pgid < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(pgid));
}

constexpr auto reap_poll = std::chrono::milliseconds(10);

}  // namespace

void claim_child(std::uint32_t pid) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.claimed.insert(pid);
}

bool is_claimed(std::uint32_t pid) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.claimed.contains(pid);
}

void release_child(std::uint32_t pid) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.claimed.erase(pid);
}

void spare_session(std::uint32_t sid) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.spared_sessions.insert(sid);
}

void reap_when_ended(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds bound) {
  const auto self = current_process_id();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool waiting = false;
    for (const auto pid : pids) {
      if (parent_pid(pid) == self && !is_claimed(pid)) {
        if (!try_wait_child(pid)) {
          waiting = true;
        }
      } else if (process_alive(pid)) {
        waiting = true;
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(reap_poll);
  }
}

void reap_group_members(std::uint32_t pgid, std::chrono::milliseconds bound) {
  const auto self = current_process_id();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool waiting = false;
    for (const auto& [parent, children] : process_tree()) {
      for (const auto pid : children) {
        if (pid == pgid || group_of(pid) != pgid) {
          continue;
        }
        if (parent == self) {
          if (!is_claimed(pid) && !try_wait_child(pid)) {
            waiting = true;
          }
        } else if (group_of(parent) == pgid) {
          // Its parent, a member too, is ending: then it comes to this process.
          waiting = true;
        }
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(reap_poll);
  }
}

std::vector<EndedProcess> end_adopted_processes(std::chrono::milliseconds bound) {
  const auto self = current_process_id();
  const auto own_session = session_of(self);
  std::map<std::uint32_t, std::string> killed;
  // A process being ended may start another meanwhile, and what a killed one started comes to
  // this process once it is gone: a few rounds catch them.
  for (int round = 0; round < 4; ++round) {
    const auto tree = process_tree();
    std::vector<std::uint32_t> targets;
    if (const auto children = tree.find(self); children != tree.end()) {
      for (const auto pid : children->second) {
        const auto session = session_of(pid);
        if (killed.contains(pid) || is_claimed(pid) || !session || session == own_session ||
            is_spared_session(*session)) {
          continue;
        }
        targets.push_back(pid);
        const auto below = descendants_of(pid, tree);
        targets.insert(targets.end(), below.begin(), below.end());
      }
    }
    if (targets.empty()) {
      break;
    }
    for (const auto pid : targets) {
      if (!killed.contains(pid)) {
        killed.emplace(pid, name_before_ending(pid));
        kill_process(pid);
      }
    }
    std::this_thread::sleep_for(reap_poll);
  }
  return reap_ended(killed, bound);
}

}  // namespace orrery::platform
