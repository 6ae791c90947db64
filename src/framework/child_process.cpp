#include "framework/child_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "logging.hpp"
#include "platform/adopted.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/self.hpp"
#include "platform/thread.hpp"

namespace orrery::framework {
namespace {

std::mutex g_sidecar_dir_mutex;
std::optional<std::filesystem::path> g_sidecar_dir;

// How long output is still collected after the child has ended while something it started
// keeps its pipes open.
constexpr auto drain_after_exit = std::chrono::milliseconds(300);
constexpr int poll_interval_ms = 50;
constexpr int send_retry_ms = 2;
// How long the end of a child waits for the rest of its group to end and be reaped.
constexpr auto group_reap_bound = std::chrono::seconds(1);

ChildEvent make_event(ChildEvent::Kind kind, std::string text) {
  ChildEvent event;
  event.kind = kind;
  event.text = std::move(text);
  return event;
}

class Reader {
 public:
  Reader(std::shared_ptr<ChildProcess> child, std::shared_ptr<ChildEvents::Channel> channel,
         int out_fd, int err_fd)
      : m_child(std::move(child)), m_channel(std::move(channel)), m_fds{out_fd, err_fd} {}

  void run() {
    platform::set_current_thread_name("child-io");
    // The reader sleeps until output or the child's end arrives; without an end descriptor it
    // looks for the end now and then.
    m_end_fd = platform::open_child_end_fd(m_child->pid());
    std::optional<platform::ChildExit> ended;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    while (m_fds[0] >= 0 || m_fds[1] >= 0) {
      std::array<pollfd, 3> polled{};
      for (std::size_t i = 0; i < 2; ++i) {
        polled[i] = pollfd{m_fds[i], POLLIN, 0};
      }
      polled[2] = pollfd{ended ? -1 : m_end_fd, POLLIN, 0};
      const int ready = ::poll(polled.data(), polled.size(), wait_ms(ended_at));
      if (ready < 0 && errno != EINTR) {
        send(make_event(ChildEvent::Kind::Error, "poll failed"));
        break;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        if (m_fds[i] >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          read_from(i);
        }
      }
      if (!ended) {
        ended = m_child->try_reap();
        if (ended) {
          ended_at = std::chrono::steady_clock::now();
        }
      } else if (std::chrono::steady_clock::now() - *ended_at > drain_after_exit) {
        break;
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      close_fd(i);
    }
    // Both pipes closed while the child still runs (it closed them itself).
    while (!ended) {
      if (m_end_fd >= 0) {
        pollfd end{m_end_fd, POLLIN, 0};
        (void)::poll(&end, 1, -1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_interval_ms));
      }
      ended = m_child->try_reap();
    }
    if (m_end_fd >= 0) {
      ::close(m_end_fd);
      m_end_fd = -1;
    }
    // The end is the last event; closing the channel here would drop events still buffered.
    auto end = make_event(ChildEvent::Kind::Terminated, {});
    end.code = ended->code;
    end.signal = ended->signal;
    send(std::move(end));
  }

 private:
  // How long poll may sleep: until something happens while the child runs (when its end can be
  // watched), and no longer than the rest of the drain time once it has ended.
  int wait_ms(const std::optional<std::chrono::steady_clock::time_point>& ended_at) const {
    if (!ended_at) {
      return m_end_fd >= 0 ? -1 : poll_interval_ms;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        drain_after_exit - (std::chrono::steady_clock::now() - *ended_at));
    return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, poll_interval_ms));
  }

  void read_from(std::size_t index) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(m_fds[index], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      return;
    }
    auto& pending = m_pending[index];
    if (n <= 0) {
      if (!pending.empty()) {
        deliver(index, std::move(pending));
        pending.clear();
      }
      close_fd(index);
      return;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      const auto piece = chunk.substr(0, newline);
      if (m_cutting[index]) {
        // The rest of an over-long line is dropped up to its end.
      } else if (pending.size() + piece.size() > max_child_line_bytes) {
        pending.append(piece.substr(0, max_child_line_bytes - pending.size()));
        if (!m_cut_logged) {
          m_cut_logged = true;
          logging::warn(logging::target::root,
                        "output line of child pid {} longer than {} bytes was cut", m_child->pid(),
                        max_child_line_bytes);
        }
        deliver(index, std::move(pending));
        pending.clear();
        m_cutting[index] = true;
      } else {
        pending.append(piece);
      }
      if (newline == std::string_view::npos) {
        break;
      }
      if (m_cutting[index]) {
        m_cutting[index] = false;
      } else {
        deliver(index, std::move(pending));
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  }

  void deliver(std::size_t index, std::string line) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    send(make_event(index == 0 ? ChildEvent::Kind::Stdout : ChildEvent::Kind::Stderr,
                    std::move(line)));
  }

  // Waits for room in the stream; once the receiver has gone, events are dropped. A future-based
  // send would complete through the process-wide system executor, which is destroyed at exit
  // while this thread may still be reading: polling needs no executor of its own.
  void send(const ChildEvent& event) {
    while (!m_receiver_gone) {
      if (m_channel->try_send(asio::error_code{}, event)) {
        return;
      }
      if (!m_channel->is_open()) {
        m_receiver_gone = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(send_retry_ms));
    }
  }

  void close_fd(std::size_t index) {
    if (m_fds[index] >= 0) {
      ::close(m_fds[index]);
      m_fds[index] = -1;
    }
  }

  std::shared_ptr<ChildProcess> m_child;
  std::shared_ptr<ChildEvents::Channel> m_channel;
  std::array<int, 2> m_fds;
  int m_end_fd = -1;
  std::array<std::string, 2> m_pending;
  // Set while the rest of an over-long line is being dropped.
  std::array<bool, 2> m_cutting{false, false};
  bool m_cut_logged = false;
  bool m_receiver_gone = false;
};

}  // namespace

ChildEvents::~ChildEvents() {
  m_channel->close();
}

Task<std::optional<ChildEvent>> ChildEvents::next() {
  try {
    co_return co_await m_channel->async_receive(asio::use_awaitable);
  } catch (const asio::system_error&) {
    co_return std::nullopt;
  }
}

Result<void> ChildProcess::kill() {
  const std::lock_guard lock(m_mutex);
  if (!m_reaped) {
    // The child leads a session and group of its own; until it is reaped nobody else can hold
    // that group's number.
    platform::kill_process_group(m_pid);
    platform::kill_process(m_pid);
  }
  return {};
}

void ChildProcess::ask_to_end() {
  const std::lock_guard lock(m_mutex);
  if (!m_reaped) {
    platform::ask_process_to_end(m_pid);
  }
}

std::optional<platform::ChildExit> ChildProcess::try_reap() {
  const std::lock_guard lock(m_mutex);
  if (m_reaped) {
    return platform::ChildExit{};
  }
  if (!platform::child_has_ended(m_pid)) {
    return std::nullopt;
  }
  // What the child started in its group goes with it, while the group's number is still its;
  // the members that come to this process are reaped, not left as zombies until the exit.
  platform::kill_process_group(m_pid);
  platform::reap_group_members(m_pid, group_reap_bound);
  auto ended = platform::try_wait_child(m_pid);
  m_reaped = ended.has_value();
  return ended;
}

void set_sidecar_dir(std::filesystem::path dir) {
  const std::lock_guard lock(g_sidecar_dir_mutex);
  g_sidecar_dir = std::move(dir);
}

Result<std::filesystem::path> find_sidecar_in(const std::filesystem::path& executable_dir,
                                              std::string_view name,
                                              const std::filesystem::path& installed_dir) {
  if (executable_dir.empty()) {
    return fail("cannot find the folder of the running executable");
  }
  std::vector<std::filesystem::path> candidates{executable_dir / std::string(name)};
  if (!installed_dir.empty()) {
    candidates.push_back((executable_dir / installed_dir / std::string(name)).lexically_normal());
  }
  std::string errors;
  for (const auto& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
    errors += (errors.empty() ? "" : "; ") + path.string() + ": " + platform::errno_text();
  }
  return fail(errors);
}

Result<std::filesystem::path> resolve_sidecar(std::string_view name,
                                              const std::filesystem::path& installed_dir) {
  std::optional<std::filesystem::path> dir;
  {
    const std::lock_guard lock(g_sidecar_dir_mutex);
    dir = g_sidecar_dir;
  }
  if (dir) {
    return find_sidecar_in(*dir, name, {});
  }
  return find_sidecar_in(platform::executable_dir(), name, installed_dir);
}

Result<SpawnedChild> spawn_child(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extra_env,
                                 asio::any_io_executor executor) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = platform::spawn_piped(program, argv, extra_env);
  if (!started) {
    return fail(started.error());
  }
  auto child = std::make_shared<ChildProcess>(started->pid);
  // Room for a burst of lines; beyond it the reader waits for the receiver.
  auto channel = std::make_shared<ChildEvents::Channel>(executor, 256);
  auto reader = std::make_shared<Reader>(child, channel, started->stdout_fd, started->stderr_fd);
  std::thread([reader] { reader->run(); }).detach();
  return SpawnedChild{std::move(child), std::make_unique<ChildEvents>(std::move(channel))};
}

}  // namespace orrery::framework
