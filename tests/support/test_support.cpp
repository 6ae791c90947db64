/*
 * Implements the shared test helpers: a temporary folder that removes itself, an environment
 * variable changed for one scope, whole-file reads and writes, a free loopback port, and a polling
 * wait. `Process` spawns a program whose stdout and stderr go to files in its own temporary
 * folder. Tests watch that output with `wait_until` over `stdout_text`, since nothing is piped.
 * `Process` keeps the exit status once the child is reaped, and both `running` and the destructor
 * go through `wait`.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orrery::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orrery-test-XXXXXX").string();
  // `mkdtemp` replaces the XXXXXX in place, so on success `pattern` holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing. Symlinked folders are skipped, so
  // the permission change stays inside the tree.
  std::error_code ec;
  // Tests make folders read-only on purpose; open them up again so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(m_path, ec);
}

// The old value, or the fact that there was none, is saved before the change, and a `nullopt`
// value unsets the variable.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) {
    m_old = old;
  }
  if (value) {
    ::setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was absent before is unset again rather than set to empty.
  if (m_old) {
    ::setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file leaves the stream unopened, so the result is an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Binding port 0 makes the kernel choose a free port. Once the socket is closed that port has no
// listener.
std::uint16_t dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The condition is checked once more after the deadline, so a zero timeout still checks it
  // exactly once.
  return condition();
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env_overrides,
                 const std::filesystem::path& cwd) {
  m_out = m_io.path() / "stdout";
  m_err = m_io.path() / "stderr";
  // The environment goes into a map so that overrides replace same-named entries. Entries without
  // '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : env_overrides) {
    env[key] = value;
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) {
    env_strings.push_back(key + "=" + value);
  }
  // These pointers point into `env_strings` and `argv_strings`, which must outlive the
  // `posix_spawn` call.
  std::vector<char*> envp;
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, so the child reads end-of-file at once instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // The program path is used as given and is not searched on PATH.
  const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn failed for " + program.string());
  }
}

Process::~Process() {
  // `running()` reaps a child that has already ended, so only a live child is killed. The wait
  // then reaps it.
  if (running()) {
    ::kill(m_pid, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  wait_until(
      [this] {
        if (m_status) {
          return true;
        }
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
          // A signal death maps to 128 plus the signal number, as a shell reports it, e.g. SIGKILL
          // (9) becomes 137.
          m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_status.has_value();
      },
      timeout);
  return m_status;
}

bool Process::running() {
  // With a zero timeout this is one non-blocking `waitpid`.
  return !wait(std::chrono::milliseconds(0)).has_value();
}

void Process::signal(int signo) const {
  ::kill(m_pid, signo);
}

std::string Process::stdout_text() const {
  return read_file(m_out);
}
std::string Process::stderr_text() const {
  return read_file(m_err);
}

std::filesystem::path binary_dir() {
  return ORRERY_BINARY_DIR;
}
std::filesystem::path source_dir() {
  return ORRERY_SOURCE_DIR;
}

}  // namespace orrery::test
