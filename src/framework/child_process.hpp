#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/tasks.hpp"
#include "platform/process.hpp"

namespace orrery::framework {

// What a child process reports: one line of standard output or error output (raw bytes, the
// line feed removed), a failure of the facility itself, or its end.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string text;
  std::optional<int> code;
  std::optional<int> signal;
};

// The events of one child, in order; the end is the last one. Dropping the stream lets the
// child's reader go on draining its pipes without delivering anything.
class ChildEvents {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, ChildEvent)>;
  explicit ChildEvents(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
  ~ChildEvents();
  ChildEvents(const ChildEvents&) = delete;
  ChildEvents& operator=(const ChildEvents&) = delete;

  // The next event, or nothing once the stream has closed.
  Task<std::optional<ChildEvent>> next();

 private:
  std::shared_ptr<Channel> m_channel;
};

// A started child. Dropping the handle does not end the process.
class ChildProcess {
 public:
  explicit ChildProcess(std::uint32_t pid) : m_pid(pid) {}
  std::uint32_t pid() const { return m_pid; }

  // Ends this process and every process in its group (what it started, unless that left the
  // group). Does nothing once it has been reaped, so a reused pid is never hit.
  Result<void> kill();
  // Asks the child to end (SIGTERM); like kill(), never reaches a reaped pid.
  void ask_to_end();

  // Reaps the child when it has ended, ending what is left of its group first. Under the same
  // lock as kill(), so a kill never reaches a pid the system may already have given to another
  // process.
  std::optional<platform::ChildExit> try_reap();

 private:
  std::uint32_t m_pid;
  std::mutex m_mutex;
  bool m_reaped = false;
};

struct SpawnedChild {
  std::shared_ptr<ChildProcess> child;
  std::unique_ptr<ChildEvents> events;
};

// Sidecars are looked up in the executable's folder, then in `installed_dir` relative to it
// (where an installed copy keeps them), or only in the folder set here (tests run from another
// folder than the one the build puts the sidecar in).
void set_sidecar_dir(std::filesystem::path dir);
Result<std::filesystem::path> resolve_sidecar(std::string_view name,
                                              const std::filesystem::path& installed_dir = {});

// The lookup itself: `executable_dir`/`name`, then `executable_dir`/`installed_dir`/`name`; the
// first executable one wins. The error names every place tried.
Result<std::filesystem::path> find_sidecar_in(const std::filesystem::path& executable_dir,
                                              std::string_view name,
                                              const std::filesystem::path& installed_dir);

// The longest output line delivered whole; the rest of a longer line is dropped.
inline constexpr std::size_t max_child_line_bytes = 1024 * 1024;

// Starts `program` with `args` (not counting the program), output read line by line on a
// thread of its own. The environment is inherited, plus `extra_env`. The child runs in a session
// of its own and ends with this process (see platform::spawn_piped); its process group ends with
// it.
Result<SpawnedChild> spawn_child(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extra_env,
                                 asio::any_io_executor executor);

}  // namespace orrery::framework
