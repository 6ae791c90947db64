/*
 * Keeps one running copy per user and channel folder. The first copy takes an exclusive flock on a
 * lock file, binds a Unix socket next to it, and serves hand-overs on a thread. A later copy fails
 * to get the lock and sends its arguments and working folder over the socket instead. Each message
 * is a 32-bit length followed by a body of 32-bit-length-prefixed fields, and it is acknowledged
 * with one byte after the primary has handled it. single_instance_dir picks the channel folder
 * from the runtime, state and cache candidates, and gives the first usable one.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/linux.unique_fd.hpp"
#include "platform/single_instance.hpp"
#include "platform/thread.hpp"

namespace orrery::platform {
namespace {

// The cap is checked before the body buffer is allocated, so a length field from a client cannot
// make the primary allocate more than 1 MiB.
constexpr std::uint32_t max_message_bytes = 1 << 20;
constexpr auto connect_budget = std::chrono::seconds(5);
constexpr char ack_byte = 'k';
constexpr const char* socket_name = "instance.sock";

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a peer that has already closed give EPIPE here instead of raising SIGPIPE
    // in this process.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A return of 0 means the peer closed early. A receive timeout comes back as -1 with a
    // non-EINTR errno, and it fails the read as well.
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void append_field(std::string& out, std::string_view field) {
  // The length is written in this machine's own byte order, which decode reads back the same way.
  const auto size = static_cast<std::uint32_t>(field.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(field);
}

// Layout: count, then count fields (the last is the working folder), each a length and bytes.
std::string encode(const Handover& handover) {
  std::string body;
  // The count includes the working folder; for args {"-v"} and cwd "/x" the body is 4 + (4+2) +
  // (4+2) = 16 bytes.
  const auto count = static_cast<std::uint32_t>(handover.args.size() + 1);
  body.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& arg : handover.args) {
    append_field(body, arg);
  }
  append_field(body, handover.cwd);
  return body;
}

std::optional<Handover> decode(std::string_view body) {
  auto take_u32 = [&body](std::uint32_t& out) {
    if (body.size() < sizeof out) {
      return false;
    }
    std::memcpy(&out, body.data(), sizeof out);
    body.remove_prefix(sizeof out);
    return true;
  };
  std::uint32_t count = 0;
  // A count of zero is refused, so fields is never empty when fields.back() is taken below.
  if (!take_u32(count) || count == 0 || count > body.size()) {
    return std::nullopt;
  }
  std::vector<std::string> fields;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    if (!take_u32(size) || size > body.size()) {
      return std::nullopt;
    }
    fields.emplace_back(body.substr(0, size));
    body.remove_prefix(size);
  }
  // Bytes left over after the last field make the whole message invalid.
  if (!body.empty()) {
    return std::nullopt;
  }
  Handover handover;
  handover.cwd = std::move(fields.back());
  fields.pop_back();
  handover.args = std::move(fields);
  return handover;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
  // array.
  if (path.native().size() >= sizeof addr.sun_path) {
    return fail(fmt::format("socket path too long: {}", path.string()));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

class LinuxPrimary final : public PrimaryInstance {
 public:
  LinuxPrimary(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path)
      : m_lock(std::move(lock)),
        m_listener(std::move(listener)),
        m_wake(::eventfd(0, EFD_CLOEXEC)),
        m_socket_path(std::move(socket_path)) {}

  // The eventfd write wakes the poll in serve so the thread can be joined. The socket file is
  // removed only after the thread has stopped, and the lock is released when m_lock closes after
  // this body.
  ~LinuxPrimary() override {
    if (m_thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
      m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
  }

  // Must be called at most once: assigning over a thread that is still joinable calls
  // std::terminate.
  void listen(std::function<void(Handover)> on_handover) override {
    m_thread = std::thread([this, on_handover = std::move(on_handover)] {
      set_current_thread_name("single-instance");
      serve(on_handover);
    });
  }

 private:
  void serve(const std::function<void(Handover)>& on_handover) {
    for (;;) {
      pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // The wake is checked before the listener, so a stop request wins even when a client is
      // waiting.
      if (fds[1].revents != 0) {
        return;
      }
      UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        continue;
      }
      // Clients are served one at a time on this thread, and each receive waits at most 2 s.
      handle(client.get(), on_handover);
    }
  }

  static void handle(int client, const std::function<void(Handover)>& on_handover) {
    // Only this user's own processes may hand over, whatever the folder's mode says.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      return;
    }
    timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint32_t size = 0;
    if (!recv_all(client, &size, sizeof size) || size > max_message_bytes) {
      return;
    }
    std::string body(size, '\0');
    if (!recv_all(client, body.data(), body.size())) {
      return;
    }
    // The ack is sent only after on_handover returns. A malformed message gets no ack, and the
    // client simply sees the connection close.
    if (auto handover = decode(body)) {
      on_handover(std::move(*handover));
      send_all(client, &ack_byte, 1);
    }
  }

  UniqueFd m_lock;
  UniqueFd m_listener;
  UniqueFd m_wake;
  std::filesystem::path m_socket_path;
  std::thread m_thread;
};

// Connects repeatedly with a fresh socket every 50 ms until connect_budget runs out. Once
// connected, it sends the length and the body, then waits up to 5 s for the ack.
Result<void> hand_over(const std::filesystem::path& socket_path, const Handover& mine) {
  auto addr = socket_address(socket_path);
  if (!addr) {
    return fail(addr.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + connect_budget;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return fail(errno_text());
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      timeval timeout{5, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const std::string body = encode(mine);
      const auto size = static_cast<std::uint32_t>(body.size());
      char ack = 0;
      if (!send_all(fd.get(), &size, sizeof size) || !send_all(fd.get(), body.data(), size)) {
        return fail(fmt::format("hand-over failed: {}", errno_text()));
      }
      // A missing answer still means the running copy took the message, so it is no error.
      recv_all(fd.get(), &ack, 1);
      return {};
    }
    // The running copy may still be setting up its socket.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("the running copy does not answer: {}", errno_text()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

struct Candidate {
  std::filesystem::path dir;
  // The shared folder it sits in, which must be this user's own and closed to others.
  std::optional<std::filesystem::path> within;
};

// The runtime folder first (it is per user and per session), then the user's own state and cache
// folders. The shared temporary folder is no candidate: another user could take the name first.
std::vector<Candidate> candidates(std::string_view identifier) {
  // Only absolute paths that are valid UTF-8 are taken from the environment; unset or relative
  // values are skipped.
  const auto absolute = [](const std::optional<std::string>& value) {
    return value && value->starts_with('/') && is_valid_utf8(*value);
  };
  std::vector<Candidate> dirs;
  if (const auto runtime = get_env("XDG_RUNTIME_DIR"); absolute(runtime)) {
    // The folder name carries the identifier and user_id. within names the runtime folder itself,
    // which is checked later as the user's own closed folder.
    dirs.push_back({std::filesystem::path(*runtime) / fmt::format("{}-{}", identifier, user_id()),
                    std::filesystem::path(*runtime)});
  }
  const auto home = home_env();
  if (const auto state = get_env("XDG_STATE_HOME"); absolute(state)) {
    // When both variables are set, XDG_STATE_HOME wins over HOME, and the same holds for the cache
    // candidate below.
    dirs.push_back({std::filesystem::path(*state) / "orrery" / "single-instance", {}});
  } else if (absolute(home)) {
    dirs.push_back(
        {std::filesystem::path(*home) / ".local" / "state" / "orrery" / "single-instance", {}});
  }
  if (const auto cache = get_env("XDG_CACHE_HOME"); absolute(cache)) {
    dirs.push_back({std::filesystem::path(*cache) / "orrery" / "single-instance", {}});
  } else if (absolute(home)) {
    dirs.push_back({std::filesystem::path(*home) / ".cache" / "orrery" / "single-instance", {}});
  }
  return dirs;
}

}  // namespace

// The first candidate that passes every check wins. Each rejected candidate adds its reason to
// passed_over, and the reasons travel with the chosen folder too.
Result<ChannelDir> single_instance_dir(std::string_view identifier) {
  ChannelDir found;
  for (const auto& [dir, within] : candidates(identifier)) {
    if (within) {
      // After su or sudo the runtime folder is often the other user's; it must be ours and
      // closed to others, or anyone who can write there could stand in for the channel.
      if (auto owned = owned_closed_dir(*within); !owned) {
        found.passed_over.push_back(owned.error());
        continue;
      }
    }
    if (const auto socket = dir / socket_name;
        socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
      found.passed_over.push_back(fmt::format("socket path too long: {}", socket.string()));
      continue;
    }
    if (auto made = ensure_private_dir(dir); !made) {
      found.passed_over.push_back(made.error());
      continue;
    }
    found.dir = dir;
    return found;
  }
  // passed_over can only be empty here if no candidate existed at all. Otherwise the reasons are
  // joined, so "a" and "b" become "a; b".
  if (found.passed_over.empty()) {
    return fail("no runtime, state or cache folder is known");
  }
  std::string reasons;
  for (const auto& reason : found.passed_over) {
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  return fail(reasons);
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir,
                                            const Handover& mine) {
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / socket_name;
  // O_NOFOLLOW refuses a symbolic link put in place of the lock file, and a file that gets created
  // is readable and writable by this user only.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  }
  // The lock is non-blocking, so EWOULDBLOCK means another copy holds it, and any other error is a
  // real failure.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text()));
    }
    if (auto sent = hand_over(socket_path, mine); !sent) {
      return fail(sent.error());
    }
    return InstanceClaim{HandedOver{}};
  }
  // The lock proves no copy runs, so a socket left behind by a crash can go.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) {
    return fail(addr.error());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text()));
  }
  // The lock descriptor moves into the primary, so the lock is held for exactly as long as that
  // object lives.
  return InstanceClaim{
      std::make_unique<LinuxPrimary>(std::move(lock), std::move(listener), socket_path)};
}

}  // namespace orrery::platform
