#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orrery::platform {

// True when the process exists and has not ended. A process of another user counts as alive;
// a zombie (ended, not yet reaped) does not. Pid 0 is never alive.
bool process_alive(std::uint32_t pid);

// An immediate kill of that process alone; every failure is silent. Pid 0 does nothing.
void kill_process(std::uint32_t pid);
// Asks that process alone to end (SIGTERM); every failure is silent. Pid 0 does nothing.
void ask_process_to_end(std::uint32_t pid);

enum class StopSignal { Terminate, Kill };
// Sends SIGTERM or SIGKILL to that process alone; the system's reason when it could not be sent
// (for example "Operation not permitted" for another user's process). Pid 0 is refused.
Result<void> send_stop_signal(std::uint32_t pid, StopSignal signal);

// An immediate kill of every process in the process group `pgid`; every failure is silent.
// 0 and 1 do nothing. Only safe while the group's leader is an unreaped child of this process:
// until then no other process can get that number.
void kill_process_group(std::uint32_t pgid);

// Makes this process the reaper of its orphaned descendants: what a child leaves behind when it
// ends is handed to this process instead of the system's, so it stays within reach.
Result<void> become_child_subreaper();

// A process a sweep ended: its pid, and its executable's name as read before it was ended
// (empty when it could not be read).
struct EndedProcess {
  std::uint32_t pid = 0;
  std::string name;

  bool operator==(const EndedProcess&) const = default;
};

// Kills every descendant of this process that was started with `name`=`value` in its environment,
// and every descendant of those, then reaps the ones that are children of this process, waiting
// at most `bound` for them. Gives the processes it killed, by pid.
std::vector<EndedProcess> end_marked_descendants(std::string_view name, std::string_view value,
                                                 std::chrono::milliseconds bound);

// The parent of `pid`, when the process exists.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

std::uint32_t current_process_id();

// What tells a process apart from a later one that got the same pid.
struct ProcessIdentity {
  // The executable's file name.
  std::string exe_name;
  // The arguments joined by blanks.
  std::string cmdline;
  // When it started, in clock ticks after boot.
  std::uint64_t start_ticks = 0;
  // The owner of /proc/PID, the process's user.
  std::uint32_t uid = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process; nothing once it has ended (a zombie included).
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The wall-clock time of a start `start_ticks` after boot (as in ProcessIdentity), to within a
// second: the system keeps its boot time in whole seconds.
std::optional<std::chrono::system_clock::time_point> start_wall_time(std::uint64_t start_ticks);

// True when `pid` itself holds a listening TCP socket on `port` that a connection to 127.0.0.1
// reaches. Never for port 0, nor for a process whose descriptors this user may not read.
bool process_listens_on(std::uint32_t pid, std::uint16_t port);

// The process group of `pid`, when the process exists.
std::optional<std::uint32_t> process_group(std::uint32_t pid);

// The live processes of this user (the owner of /proc/PID is user_id()) in the process group
// `pgid`; none for 0 and 1. The number names the same group only while the caller knows its
// leader or a member to live.
std::vector<std::uint32_t> user_group_members(std::uint32_t pgid);

// The live processes of this user started with `name`=`value` in their environment.
std::vector<std::uint32_t> user_processes_marked(std::string_view name, std::string_view value);

// A live process of this user and the value of a variable it was started with.
struct MarkedProcess {
  std::uint32_t pid = 0;
  std::string value;
};
// The live processes of this user started with `name` in their environment, whatever its value.
std::vector<MarkedProcess> user_processes_carrying(std::string_view name);

// The value of `name` in the environment a process of this user was started with; nothing for
// another user's process, a missing variable or a process that has ended.
std::optional<std::string> process_start_env(std::uint32_t pid, std::string_view name);

// One "pid|port|cmdline" line per process of this user (the owner of /proc/PID is
// user_id()) named `node` or `orrery-server` whose command line contains "orrery"; the
// port is that of the first listening TCP socket it owns, or 0. Another user's processes are
// never listed: their names and command lines are readable, but they are not ours to offer.
std::string runtime_process_lines();

// A child started with its standard output and error output on pipes.
struct PipedChild {
  std::uint32_t pid = 0;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `program` with `args` (args[0] included), no shell involved, the environment inherited
// plus `extra_env`. The child gets a clean signal mask and default dispositions; no other
// descriptor of this process reaches it. It runs in a session of its own, so signals meant for
// this process's terminal or group do not reach it, and it gets SIGTERM when this process ends,
// however it ends.
Result<PipedChild> spawn_piped(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env);

struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// A descriptor that turns readable once the child `pid` has ended, so a reader can sleep until
// then; -1 where the system gives none. The caller closes it.
int open_child_end_fd(std::uint32_t pid);

// Reaps a child of this process: blocking, or only when it has already ended.
ChildExit wait_child(std::uint32_t pid);
std::optional<ChildExit> try_wait_child(std::uint32_t pid);

// True once the child `pid` has ended (or is no child of this process), without reaping it.
bool child_has_ended(std::uint32_t pid);

}  // namespace orrery::platform
