/*
 * Answers questions about processes from /proc and signals, and waits on this process's children.
 * Most lookups go through stat_after_comm, which cuts /proc/PID/stat after the command name, and
 * stat_field, which picks a field from the rest by counting blanks. process_identity combines
 * executable name, command line, start ticks and owner. process_start_env builds on it to read a
 * same-user process's start environment, which end_marked_descendants matches to pick descendants
 * to kill and then reap. wait_child and try_wait_child call release_child once a child is reaped.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/linux.listening.hpp"
#include "platform/linux.proc_text.hpp"
#include "platform/linux.process_tree.hpp"

namespace orrery::platform {
namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and
// parentheses: the last ")" ends it.
std::optional<std::string> stat_after_comm(std::uint32_t pid) {
  const auto stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  // rfind, because a name such as "a) b" holds its own ")"; close + 2 skips ") ", and the check
  // demands at least one byte after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return std::nullopt;
  }
  return stat.substr(close + 2);
}

bool is_zombie(std::uint32_t pid) {
  const auto rest = stat_after_comm(pid);
  // The state is the first field after the name; "Z" is a zombie, ended but not yet reaped.
  return rest && !rest->empty() && (*rest)[0] == 'Z';
}

std::string executable_name(const std::filesystem::path& proc_dir) {
  std::error_code ec;
  // When the exe link cannot be read, for example without permission, comm gives the name instead.
  const auto exe = std::filesystem::read_symlink(proc_dir / "exe", ec);
  if (!ec) {
    auto name = exe.filename().string();
    // A replaced executable reads as "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    // The > keeps a name that is exactly " (deleted)" whole.
    if (name.size() > deleted.size() && name.ends_with(deleted)) {
      name.resize(name.size() - deleted.size());
    }
    return name;
  }
  auto comm = read_proc_text(proc_dir / "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) {
    comm.pop_back();
  }
  return comm;
}

// The arguments joined by blanks; line breaks inside them become blanks too.
std::string read_cmdline(const std::filesystem::path& proc_dir) {
  std::string cmdline = read_proc_text(proc_dir / "cmdline");
  // Each argument ends in a NUL, so the trailing ones are dropped first: "a\0b\0" becomes "a b",
  // not "a b ".
  while (!cmdline.empty() && cmdline.back() == '\0') {
    cmdline.pop_back();
  }
  std::replace_if(
      cmdline.begin(), cmdline.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; },
      ' ');
  return cmdline;
}

// The n-th blank-separated field after the command name of /proc/PID/stat (0 is the state).
std::optional<std::string> stat_field(const std::string& rest, std::size_t index) {
  std::size_t start = 0;
  // Each round skips one blank: index 2 on "S 1 42 ..." skips two blanks and returns "42".
  for (std::size_t i = 0; i < index; ++i) {
    start = rest.find(' ', start);
    if (start == std::string::npos) {
      return std::nullopt;
    }
    ++start;
  }
  const auto end = rest.find(' ', start);
  // With no blank after it, the field runs to the end of the text.
  return rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  // pid 0 would signal this process's own group, and values above pid_t's maximum would turn
  // negative and name a group, so both count as not alive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // Signal 0 only tests existence; EPERM means the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return errno == EPERM;
  }
  // A zombie still answers kill, so its /proc state decides.
  return !is_zombie(pid);
}

void kill_process(std::uint32_t pid) {
  (void)send_stop_signal(pid, StopSignal::Kill);
}

void kill_process_group(std::uint32_t pgid) {
  // kill(-1) would reach every process it may signal and -0 is this process's own group, so 0 and
  // 1 are refused.
  if (pgid <= 1 || pgid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return;
  }
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

Result<void> become_child_subreaper() {
  // As a subreaper, orphaned descendants are reparented to this process instead of to init, so it
  // can reap them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail(errno_text());
  }
  return {};
}

void ask_process_to_end(std::uint32_t pid) {
  (void)send_stop_signal(pid, StopSignal::Terminate);
}

Result<void> send_stop_signal(std::uint32_t pid, StopSignal signal) {
  // Same range check as process_alive, reported as ESRCH, the error for a missing process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return fail(errno_text(ESRCH));
  }
  if (::kill(static_cast<pid_t>(pid), signal == StopSignal::Kill ? SIGKILL : SIGTERM) != 0) {
    return fail(errno_text());
  }
  return {};
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  const auto rest = stat_after_comm(pid);
  if (!rest) {
    return std::nullopt;
  }
  // "<state> <ppid> ..."
  const auto first = rest->find(' ');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  // ppid is the second field: "S 1234 ..." yields 1234.
  const auto second = rest->find(' ', first + 1);
  return parse_number<std::uint32_t>(std::string_view(*rest).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

std::optional<std::uint32_t> process_group(std::uint32_t pid) {
  const auto rest = pid == 0 ? std::nullopt : stat_after_comm(pid);
  // "<state> <ppid> <pgrp> ..."
  const auto field = rest ? stat_field(*rest, 2) : std::nullopt;
  return field ? parse_number<std::uint32_t>(*field) : std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> start_wall_time(std::uint64_t start_ticks) {
  // btime is the boot time in seconds since the epoch; start ticks over ticks per second are
  // added, so 250 ticks at 100 per second gives boot plus 2500 ms.
  const std::string stat = read_proc_text("/proc/stat");
  constexpr std::string_view key = "\nbtime ";
  const auto at = stat.find(key);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (at == std::string::npos || ticks_per_second <= 0) {
    return std::nullopt;
  }
  const auto begin = at + key.size();
  const auto boot = parse_number<std::int64_t>(
      std::string_view(stat).substr(begin, stat.find('\n', begin) - begin));
  if (!boot) {
    return std::nullopt;
  }
  const auto after_boot = std::chrono::milliseconds(
      static_cast<std::int64_t>(start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + after_boot;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  const std::filesystem::path proc_dir = "/proc/" + std::to_string(pid);
  struct stat info {};
  // The owner of the /proc folder gives the process's uid.
  if (::stat(proc_dir.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const auto rest = stat_after_comm(pid);
  // Zombies count as gone, as in process_alive.
  if (!rest || rest->empty() || (*rest)[0] == 'Z') {
    return std::nullopt;
  }
  // Field 22 of the whole line, the start time in clock ticks after boot.
  const auto started = stat_field(*rest, 19);
  const auto ticks = started ? parse_number<std::uint64_t>(*started) : std::nullopt;
  if (!ticks) {
    return std::nullopt;
  }
  // Start ticks differ between a process and a later one given the same pid.
  return ProcessIdentity{.exe_name = executable_name(proc_dir),
                         .cmdline = read_cmdline(proc_dir),
                         .start_ticks = *ticks,
                         .uid = static_cast<std::uint32_t>(info.st_uid)};
}

std::optional<std::string> process_start_env(std::uint32_t pid, std::string_view name) {
  const auto identity = process_identity(pid);
  // Only live, non-zombie processes owned by the effective user are read.
  if (!identity || identity->uid != static_cast<std::uint32_t>(::geteuid())) {
    return std::nullopt;
  }
  // environ holds the environment as set at exec, as NUL-separated NAME=value entries; changes the
  // process makes later are not shown.
  const auto environ_text = read_proc_text("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environ_text.size()) {
    auto end = environ_text.find('\0', start);
    if (end == std::string::npos) {
      end = environ_text.size();
    }
    const std::string_view entry(environ_text.data() + start, end - start);
    // The "=" must follow the name directly, so "PATHX=1" does not match PATH; "PATH=" gives an
    // empty value.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    // end + 1 passes the NUL; after the last entry it reaches the size and the loop stops.
    start = end + 1;
  }
  return std::nullopt;
}

std::string runtime_process_lines() {
  std::string out;
  std::optional<ListeningMap> listening;
  std::error_code ec;
  // An error ends the walk through ec instead of throwing, and the lines gathered so far are
  // returned.
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Only numeric /proc entries are processes.
    const auto pid = parse_number<std::uint32_t>(it->path().filename().string());
    if (!pid) {
      continue;
    }
    struct stat owner {};
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user_id()) {
      continue;
    }
    const auto name = executable_name(it->path());
    if (name != "node" && name != "orrery-server") {
      continue;
    }
    const std::string cmdline = read_cmdline(it->path());
    if (cmdline.find("orrery") == std::string::npos) {
      continue;
    }
    // The listener table is built once, and only when the first matching process is found.
    if (!listening) {
      listening = loopback_listeners();
    }
    const auto ports = held_ports(it->path(), *listening);
    // Each line is "pid|port|cmdline", with port 0 when none is held and only the first of
    // held_ports otherwise.
    out += std::to_string(*pid) + "|" + std::to_string(ports.empty() ? 0 : ports.front()) + "|" +
           cmdline + "\n";
  }
  return out;
}

namespace {
// A status that is neither an exit nor a signal leaves both fields at their defaults.
ChildExit decode(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}
}  // namespace

ChildExit wait_child(std::uint32_t pid) {
  int status = 0;
  for (;;) {
    // EINTR repeats the wait; release_child runs only after the child has been reaped.
    const pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (rc == static_cast<pid_t>(pid)) {
      release_child(pid);
      return decode(status);
    }
    // Any other error, such as ECHILD for a pid that is no child or is already reaped, returns an
    // empty ChildExit and releases nothing.
    if (rc < 0 && errno != EINTR) {
      return {};
    }
  }
}

std::optional<ChildExit> try_wait_child(std::uint32_t pid) {
  int status = 0;
  // 0 means the child still runs and EINTR interrupted the call; both give nullopt, so the
  // question can be asked again.
  const pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (rc == static_cast<pid_t>(pid)) {
    release_child(pid);
    return decode(status);
  }
  // A lasting error means the child can no longer be waited for, so it is released with an empty
  // exit.
  if (rc < 0 && errno != EINTR) {
    release_child(pid);
    return ChildExit{};
  }
  return std::nullopt;
}

bool child_has_ended(std::uint32_t pid) {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT looks without reaping, so a later wait_child still gets the status; si_pid stays 0
    // while the child runs because info was zeroed.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == static_cast<pid_t>(pid);
    }
    if (errno != EINTR) {
      // Any error other than EINTR, such as no such child, counts as ended.
      return true;
    }
  }
}

namespace {

bool is_marked(std::uint32_t pid, std::string_view name, std::string_view value) {
  // An unreadable value or a process of another user gives nullopt, which never equals value.
  return process_start_env(pid, name) == value;
}

}  // namespace

std::vector<EndedProcess> end_marked_descendants(std::string_view name, std::string_view value,
                                                 std::chrono::milliseconds bound) {
  const auto self = current_process_id();
  std::map<std::uint32_t, std::string> killed;
  // A marked process may start another between the scan and the kill; that one is marked too
  // and comes to this process once its parent is gone, so a few rounds catch it.
  for (int round = 0; round < 4; ++round) {
    const auto tree = process_tree();
    std::vector<std::uint32_t> targets;
    for (const auto pid : descendants_of(self, tree)) {
      // killed holds every pid handled in earlier rounds, so each process is killed at most once.
      if (!killed.contains(pid) && process_alive(pid) && is_marked(pid, name, value)) {
        targets.push_back(pid);
        // The whole subtree of a marked process is taken, marked or not; duplicates are skipped by
        // the killed check below.
        for (const auto below : descendants_of(pid, tree)) {
          targets.push_back(below);
        }
      }
    }
    // A round that finds nothing new ends the loop early; at most four rounds run.
    if (targets.empty()) {
      break;
    }
    for (const auto pid : targets) {
      if (!killed.contains(pid)) {
        // The name is read before the kill, while the process still exists.
        killed.emplace(pid, name_before_ending(pid));
        kill_process(pid);
      }
    }
  }
  // The killed processes that are (or have become) children of this process are reaped, so
  // none stays behind as a zombie of this one.
  return reap_ended(killed, bound);
}

int open_child_end_fd(std::uint32_t pid) {
  // pidfd_open through syscall gives -1 on any failure; a valid descriptor passes to the caller,
  // who must close it.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace orrery::platform
