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
#include "platform/linux.process_tree.hpp"

namespace orrery::platform {
namespace {

// The whole file, or what could be read of it. Plain reads: a /proc file of a process that ends
// meanwhile fails with ESRCH, which the stream library would turn into an exception.
std::string read_whole(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and
// parentheses: the last ")" ends it.
std::optional<std::string> stat_after_comm(std::uint32_t pid) {
  const auto stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return std::nullopt;
  }
  return stat.substr(close + 2);
}

bool is_zombie(std::uint32_t pid) {
  const auto rest = stat_after_comm(pid);
  return rest && !rest->empty() && (*rest)[0] == 'Z';
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Inode -> local port of every listening TCP socket (state 0A) of this network namespace.
std::unordered_map<std::uint64_t, std::uint16_t> listening_sockets() {
  std::unordered_map<std::uint64_t, std::uint16_t> result;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = read_whole(table);
    std::size_t line_start = text.find('\n');  // past the header
    while (line_start != std::string::npos && line_start + 1 < text.size()) {
      const auto line_end = text.find('\n', line_start + 1);
      const std::string_view line(
          text.data() + line_start + 1,
          (line_end == std::string::npos ? text.size() : line_end) - line_start - 1);
      line_start = line_end;
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
      if (fields.size() < 10 || fields[3] != "0A") {
        continue;
      }
      const auto colon = fields[1].rfind(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      const auto port = parse_number<std::uint16_t>(fields[1].substr(colon + 1), 16);
      const auto inode = parse_number<std::uint64_t>(fields[9]);
      if (port && inode) {
        result.emplace(*inode, *port);
      }
    }
  }
  return result;
}

std::uint16_t first_listening_port(
    const std::filesystem::path& proc_dir,
    const std::unordered_map<std::uint64_t, std::uint16_t>& listening) {
  std::vector<int> fds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc_dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (const auto fd = parse_number<int>(it->path().filename().string())) {
      fds.push_back(*fd);
    }
  }
  std::sort(fds.begin(), fds.end());
  for (const int fd : fds) {
    const auto target = std::filesystem::read_symlink(proc_dir / "fd" / std::to_string(fd), ec);
    if (ec) {
      continue;
    }
    const std::string text = target.string();
    constexpr std::string_view prefix = "socket:[";
    if (text.rfind(prefix, 0) != 0 || text.back() != ']') {
      continue;
    }
    const auto inode = parse_number<std::uint64_t>(
        std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1));
    if (!inode) {
      continue;
    }
    if (const auto found = listening.find(*inode); found != listening.end()) {
      return found->second;
    }
  }
  return 0;
}

std::string executable_name(const std::filesystem::path& proc_dir) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc_dir / "exe", ec);
  if (!ec) {
    auto name = exe.filename().string();
    // A replaced executable reads as "name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) {
      name.resize(name.size() - deleted.size());
    }
    return name;
  }
  auto comm = read_whole(proc_dir / "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) {
    comm.pop_back();
  }
  return comm;
}

// The arguments joined by blanks; line breaks inside them become blanks too.
std::string read_cmdline(const std::filesystem::path& proc_dir) {
  std::string cmdline = read_whole(proc_dir / "cmdline");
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
  for (std::size_t i = 0; i < index; ++i) {
    start = rest.find(' ', start);
    if (start == std::string::npos) {
      return std::nullopt;
    }
    ++start;
  }
  const auto end = rest.find(' ', start);
  return rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return errno == EPERM;
  }
  return !is_zombie(pid);
}

void kill_process(std::uint32_t pid) {
  (void)send_stop_signal(pid, StopSignal::Kill);
}

void kill_process_group(std::uint32_t pgid) {
  if (pgid <= 1 || pgid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return;
  }
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

Result<void> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail(errno_text());
  }
  return {};
}

void ask_process_to_end(std::uint32_t pid) {
  (void)send_stop_signal(pid, StopSignal::Terminate);
}

Result<void> send_stop_signal(std::uint32_t pid, StopSignal signal) {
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
  const auto second = rest->find(' ', first + 1);
  return parse_number<std::uint32_t>(std::string_view(*rest).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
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
  if (::stat(proc_dir.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const auto rest = stat_after_comm(pid);
  if (!rest || rest->empty() || (*rest)[0] == 'Z') {
    return std::nullopt;
  }
  // Field 22 of the whole line, the start time in clock ticks after boot.
  const auto started = stat_field(*rest, 19);
  const auto ticks = started ? parse_number<std::uint64_t>(*started) : std::nullopt;
  if (!ticks) {
    return std::nullopt;
  }
  return ProcessIdentity{.exe_name = executable_name(proc_dir),
                         .cmdline = read_cmdline(proc_dir),
                         .start_ticks = *ticks,
                         .uid = static_cast<std::uint32_t>(info.st_uid)};
}

std::optional<std::string> process_start_env(std::uint32_t pid, std::string_view name) {
  const auto identity = process_identity(pid);
  if (!identity || identity->uid != static_cast<std::uint32_t>(::geteuid())) {
    return std::nullopt;
  }
  const auto environ_text = read_whole("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environ_text.size()) {
    auto end = environ_text.find('\0', start);
    if (end == std::string::npos) {
      end = environ_text.size();
    }
    const std::string_view entry(environ_text.data() + start, end - start);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string runtime_process_lines() {
  std::string out;
  std::optional<std::unordered_map<std::uint64_t, std::uint16_t>> listening;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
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
    if (!listening) {
      listening = listening_sockets();
    }
    out += std::to_string(*pid) + "|" +
           std::to_string(first_listening_port(it->path(), *listening)) + "|" + cmdline + "\n";
  }
  return out;
}

namespace {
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
    const pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (rc == static_cast<pid_t>(pid)) {
      release_child(pid);
      return decode(status);
    }
    if (rc < 0 && errno != EINTR) {
      return {};
    }
  }
}

std::optional<ChildExit> try_wait_child(std::uint32_t pid) {
  int status = 0;
  const pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (rc == static_cast<pid_t>(pid)) {
    release_child(pid);
    return decode(status);
  }
  if (rc < 0 && errno != EINTR) {
    release_child(pid);
    return ChildExit{};
  }
  return std::nullopt;
}

bool child_has_ended(std::uint32_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == static_cast<pid_t>(pid);
    }
    if (errno != EINTR) {
      return true;
    }
  }
}

namespace {

bool is_marked(std::uint32_t pid, std::string_view name, std::string_view value) {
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
      if (!killed.contains(pid) && process_alive(pid) && is_marked(pid, name, value)) {
        targets.push_back(pid);
        for (const auto below : descendants_of(pid, tree)) {
          targets.push_back(below);
        }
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
  }
  // The killed processes that are (or have become) children of this process are reaped, so
  // none stays behind as a zombie of this one.
  return reap_ended(killed, bound);
}

int open_child_end_fd(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace orrery::platform
