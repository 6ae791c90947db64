#include "platform/adopted.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/linux.proc_text.hpp"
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

std::mutex& spawn_mutex() {
  static auto* const shared = std::make_unique<std::mutex>().release();
  return *shared;
}

// The children of every thread of `pid`: one that came to a process may hang below whichever
// of its threads the system chose. Nothing where the system keeps no such lists.
std::optional<std::vector<std::uint32_t>> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  std::error_code ec;
  bool listed = false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code exists_ec;
    if (!std::filesystem::exists(it->path() / "children", exists_ec)) {
      continue;
    }
    listed = true;
    const auto text = read_proc_text(it->path() / "children");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find(' ', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      if (const auto child =
              parse_number<std::uint32_t>(std::string_view(text).substr(start, end - start))) {
        children.push_back(*child);
      }
      start = end + 1;
    }
  }
  if (!listed) {
    return std::nullopt;
  }
  return children;
}

std::vector<std::uint32_t> own_children() {
  const auto self = current_process_id();
  if (auto children = children_of(self)) {
    return std::move(*children);
  }
  // A system without the children lists: the whole process table.
  const auto tree = process_tree();
  const auto found = tree.find(self);
  return found == tree.end() ? std::vector<std::uint32_t>{} : found->second;
}

}  // namespace

std::unique_lock<std::mutex> hold_spawns() {
  return std::unique_lock<std::mutex>(spawn_mutex());
}

std::size_t gather_ended_adopted() {
  const auto held = hold_spawns();
  const auto own_session = session_of(current_process_id());
  std::size_t reaped = 0;
  for (const auto pid : own_children()) {
    const auto session = session_of(pid);
    if (!session || session == own_session || is_claimed(pid) || is_spared_session(*session)) {
      continue;
    }
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) {
      ++reaped;
    }
  }
  return reaped;
}

void keep_gathering_adopted(std::chrono::milliseconds interval) {
  static std::once_flag started;
  std::call_once(started, [interval] {
    std::thread([interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        gather_ended_adopted();
      }
    }).detach();
  });
}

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
  const auto adopted = [&](std::uint32_t pid) {
    const auto session = session_of(pid);
    return !is_claimed(pid) && session && session != own_session && !is_spared_session(*session);
  };
  std::map<std::uint32_t, std::string> killed;
  // Ended already: reaped, not counted among what the exit ended.
  std::set<std::uint32_t> finished;
  const auto take = [&](std::uint32_t pid) {
    if (killed.contains(pid)) {
      return false;
    }
    if (!process_alive(pid)) {
      finished.insert(pid);
      return false;
    }
    killed.emplace(pid, name_before_ending(pid));
    kill_process(pid);
    return true;
  };
  // A process being ended may start another meanwhile, and what a killed one started comes to
  // this process once it is gone: a few rounds catch them.
  for (int round = 0; round < 4; ++round) {
    const auto tree = process_tree();
    std::vector<std::uint32_t> targets;
    if (const auto children = tree.find(self); children != tree.end()) {
      for (const auto pid : children->second) {
        if (!killed.contains(pid) && adopted(pid)) {
          targets.push_back(pid);
          const auto below = descendants_of(pid, tree);
          targets.insert(targets.end(), below.begin(), below.end());
        }
      }
    }
    bool any = false;
    for (const auto pid : targets) {
      any = take(pid) || any;
    }
    if (!any) {
      break;
    }
    std::this_thread::sleep_for(reap_poll);
  }
  // A worker that forks itself into a new session again and again comes back to this process
  // each time its parent goes, faster than the whole process table can be read: the children
  // (and theirs, about to come) alone are read in a tight loop until nothing new has shown for a
  // while.
  using Clock = std::chrono::steady_clock;
  const auto chase_until = Clock::now() + bound / 4;
  constexpr auto quiet_enough = std::chrono::milliseconds(50);
  for (auto last_found = Clock::now();
       Clock::now() - last_found < quiet_enough && Clock::now() < chase_until;) {
    for (const auto pid : own_children()) {
      if (!adopted(pid)) {
        continue;
      }
      bool any = take(pid);
      for (const auto below : children_of(pid).value_or(std::vector<std::uint32_t>{})) {
        any = take(below) || any;
      }
      if (any) {
        last_found = Clock::now();
      }
    }
  }
  reap_when_ended({finished.begin(), finished.end()}, std::chrono::milliseconds(0));
  return reap_ended(killed, bound);
}

}  // namespace orrery::platform
