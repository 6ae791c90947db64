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

// How far a lock's startedAt may lie from the start of the process it names. A runtime writes it
// once it listens: a node runtime loading its modules from a cold disk takes seconds to get
// there, hence 10 s after the start. The system gives the boot time, from which the start is
// reckoned, in whole seconds, and startedAt is read in whole seconds: it can read up to a second
// before the start, hence 2 s before. A reused pid names a process that started after startedAt
// by at least the dead runtime's whole life.
inline constexpr std::chrono::seconds started_at_before_start{2};
inline constexpr std::chrono::seconds started_at_after_start{10};

// A runtime instance whose process is proven to be this user's runtime serving its port.
struct ProvenInstance {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  platform::ProcessIdentity identity;

  bool operator==(const ProvenInstance&) const = default;
};

// `instance` when its pid names a runtime of this user that itself listens on the instance's
// port (on 127.0.0.1) and, for an instance read from a lock (one with a startedAt), started
// within the bounds above of startedAt; nothing otherwise. A lock outlives a killed runtime, its
// pid is given to other processes and its port may meanwhile be anybody's.
std::optional<ProvenInstance> prove_instance(const DetectedInstance& instance);

// True while the very process of `proven` is still this user's runtime listening on its port.
bool still_proven(const ProvenInstance& proven);

}  // namespace orrery::process_discovery
