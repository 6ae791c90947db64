#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "process_discovery/verify.hpp"

namespace orrery::framework {
class ChildProcess;
}
namespace orrery::sidecar {
class EndNotice;
}

namespace orrery {

// The loom runtime process this shell started, and the bookkeeping of its stops and crashes.
struct SidecarState {
  std::shared_ptr<framework::ChildProcess> child;
  // Raised once the end of `child` has been recorded.
  std::shared_ptr<sidecar::EndNotice> child_end;
  std::deque<std::string> stderr_tail;
  std::optional<std::string> token;
  std::optional<std::uint32_t> child_pid;
  std::optional<std::uint32_t> expected_shutdown_pid;
  std::optional<std::int32_t> last_exit_code;
  std::optional<std::chrono::steady_clock::time_point> crash_window_start;
  std::optional<std::chrono::steady_clock::time_point> last_crash_at;
  // The runtime the main window shows: the child's, or another instance the user chose.
  std::optional<std::uint16_t> port;
  // The port `child` announced: the only one its token is ever sent to.
  std::optional<std::uint16_t> child_port;
  // The running instance the user chose instead of a runtime of the shell's own: the next boot
  // adopts its port again while that same process still serves it.
  std::optional<process_discovery::ProvenInstance> external;
  std::uint32_t crash_strikes = 0;
  bool bypass_scan_once = false;
  // Bumped by reset_crash_strikes; an automatic restart planned under an older value is dropped,
  // so that it cannot start a second runtime beside the one a manual restart starts.
  std::uint64_t restart_generation = 0;
  // Set once the application's exit has begun: no boot spawns after it, and no end counts as a
  // crash.
  bool exiting = false;
  // A boot between its exit check and recording the child it spawned.
  bool spawning = false;
};

using SharedSidecarState = std::shared_ptr<Guarded<SidecarState>>;

// The pid of the runtime the shell started, 0 for none; read by the last-chance kill at exit.
inline std::atomic<std::uint32_t> SIDECAR_PID{0};

}  // namespace orrery
