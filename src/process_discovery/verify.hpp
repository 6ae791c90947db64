#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/process.hpp"
#include "process_discovery/instance.hpp"

namespace orrery::process_discovery {

// The identity of `pid` when it names a loom runtime process of this user: an executable named
// "node" or "orrery-server" whose command line contains "orrery". A lock file may name a pid
// that the system has since given to an unrelated process, which must never be killed for it;
// another user's runtime is not this user's to list, adopt or stop.
std::optional<platform::ProcessIdentity> runtime_identity(std::uint32_t pid);

// True while `pid` is still the very process `seen` describes: it lives, and started when that
// one did. A later process that got the same pid is another.
bool same_process(std::uint32_t pid, const platform::ProcessIdentity& seen);

// How far before the start of the process it names a lock's startedAt may lie. The system gives
// the boot time, from which the start is reckoned, in whole seconds, and startedAt is read in
// whole seconds: it can read up to a second before the start. A runtime may write its lock any
// time after its start (a slow machine, a first start that fetches its modules), so there is no
// bound the other way. A reused pid names a process that started after startedAt by at least the
// dead runtime's whole life.
inline constexpr std::chrono::seconds started_at_before_start{2};

// A runtime instance whose process is proven to be this user's runtime serving its port.
struct ProvenInstance {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  platform::ProcessIdentity identity;

  bool operator==(const ProvenInstance&) const = default;
};

// `instance` when its pid names a runtime of this user that itself listens on the instance's
// port (on 127.0.0.1) and, for an instance read from a lock (one with a startedAt), did not start
// after startedAt (by the bound above); nothing otherwise. A lock outlives a killed runtime, its
// pid is given to other processes and its port may meanwhile be anybody's.
std::optional<ProvenInstance> prove_instance(const DetectedInstance& instance);

// What a lock with startedAt `started_at` (seconds since 1970) says about its pid.
enum class LockStanding {
  // prove_instance holds: the lock is believed.
  Proven,
  // The pid lives but is not proven the lock's runtime (not serving its port, another user's, a
  // runtime of another PID namespace whose number names some process here): not believed, and
  // the lock is kept, since its runtime may well live.
  Unproven,
  // No process has the pid: stale.
  Gone,
  // The process started after startedAt and does not serve the lock's port: the runtime has
  // ended and its pid was given to another process. Stale.
  Reused,
};
LockStanding judge_lock(const DetectedInstance& instance, std::int64_t started_at);

// True while the very process of `proven` is still this user's runtime listening on its port.
bool still_proven(const ProvenInstance& proven);

}  // namespace orrery::process_discovery
