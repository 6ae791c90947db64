#include "process_discovery/verify.hpp"

#include "platform/env.hpp"
#include "process_discovery/lock_files.hpp"

namespace orrery::process_discovery {

std::optional<platform::ProcessIdentity> runtime_identity(std::uint32_t pid) {
  auto identity = platform::process_identity(pid);
  if (!identity || identity->uid != platform::user_id()) {
    return std::nullopt;
  }
  const bool runtime_exe = identity->exe_name == "node" || identity->exe_name == "orrery-server";
  if (!runtime_exe || identity->cmdline.find("orrery") == std::string::npos) {
    return std::nullopt;
  }
  return identity;
}

bool same_process(std::uint32_t pid, const platform::ProcessIdentity& seen) {
  const auto now = platform::process_identity(pid);
  return now && now->start_ticks == seen.start_ticks;
}

namespace {

// True when the process provably started after the lock's time: its pid is not the lock's
// runtime's. Unknown start times prove nothing.
bool started_after(const platform::ProcessIdentity& identity, std::int64_t locked) {
  const auto started = platform::start_wall_time(identity.start_ticks);
  if (!started) {
    return false;
  }
  const auto lead = std::chrono::system_clock::time_point(std::chrono::seconds(locked)) - *started;
  return lead < -started_at_before_start;
}

bool started_as_locked(const platform::ProcessIdentity& identity, std::string_view started_at) {
  const auto locked = parse_started_at(started_at);
  return locked && !started_after(identity, *locked);
}

}  // namespace

std::optional<ProvenInstance> prove_instance(const DetectedInstance& instance) {
  auto identity = runtime_identity(instance.pid);
  if (!identity || !platform::process_listens_on(instance.pid, instance.port)) {
    return std::nullopt;
  }
  if (!instance.started_at.empty() && !started_as_locked(*identity, instance.started_at)) {
    return std::nullopt;
  }
  // Still the process whose descriptors were read.
  if (!same_process(instance.pid, *identity)) {
    return std::nullopt;
  }
  return ProvenInstance{
      .pid = instance.pid, .port = instance.port, .identity = std::move(*identity)};
}

LockStanding judge_lock(const DetectedInstance& instance, std::int64_t started_at) {
  const auto pid = instance.pid;
  if (!platform::process_alive(pid)) {
    return LockStanding::Gone;
  }
  if (prove_instance(instance)) {
    return LockStanding::Proven;
  }
  const auto identity = platform::process_identity(pid);
  if (!identity) {
    return platform::process_alive(pid) ? LockStanding::Unproven : LockStanding::Gone;
  }
  // A runtime of ours on the lock's port that seems to have started late is the lock's own under
  // a clock stepped forward since, not a stranger with the same pid.
  const bool serves_port =
      runtime_identity(pid).has_value() && platform::process_listens_on(pid, instance.port);
  if (!serves_port && started_after(*identity, started_at) && same_process(pid, *identity)) {
    return LockStanding::Reused;
  }
  return LockStanding::Unproven;
}

bool still_proven(const ProvenInstance& proven) {
  const auto identity = runtime_identity(proven.pid);
  return identity && identity->start_ticks == proven.identity.start_ticks &&
         platform::process_listens_on(proven.pid, proven.port) &&
         same_process(proven.pid, proven.identity);
}

}  // namespace orrery::process_discovery
