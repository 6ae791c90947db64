/*
 * Checks where the desktop program writes its log when a log folder it could use belongs to
 * another user. OtherUsersFolder hands a path to other_user with mode 0700 for its scope. On
 * destruction it puts back the owner, group and mode, or removes the folder if it created it. The
 * PerUserLog fixture unsets LOCALAPPDATA and XDG_STATE_HOME and gives each start a fresh home and
 * runtime folder. Each test takes a folder, starts the program, waits for its log and window,
 * checks the log's place or warning, then ends it with SIGTERM.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t other_user = 65534;

// Gives a folder to another user for the life of the object, as a second user of the machine
// who started the program first would have left it; puts back what was there before.
class OtherUsersFolder {
 public:
  explicit OtherUsersFolder(fs::path path) : m_path(std::move(path)) {
    struct stat st {};
    m_existed = ::lstat(m_path.c_str(), &st) == 0;
    if (m_existed) {
      m_uid = st.st_uid;
      m_gid = st.st_gid;
      // Masking with 07777 keeps the permission and setuid, setgid and sticky bits and drops the
      // file-type bits, so chmod can take the value back unchanged.
      m_mode = st.st_mode & 07777;
    } else {
      // A folder made here has no earlier owner or mode, so the destructor removes it whole
      // instead.
      fs::create_directories(m_path);
    }
    EXPECT_EQ(::chown(m_path.c_str(), other_user, other_user), 0);
    // With another owner and mode 0700, only that owner gets access to the folder.
    EXPECT_EQ(::chmod(m_path.c_str(), 0700), 0);
  }
  ~OtherUsersFolder() {
    if (m_existed) {
      (void)::chown(m_path.c_str(), m_uid, m_gid);
      (void)::chmod(m_path.c_str(), m_mode);
    } else {
      std::error_code ignored;
      // The error_code overload is used so a failed removal cannot throw out of a destructor.
      fs::remove_all(m_path, ignored);
    }
  }
  // A copy would restore or remove the same folder a second time.
  OtherUsersFolder(const OtherUsersFolder&) = delete;
  OtherUsersFolder& operator=(const OtherUsersFolder&) = delete;

 private:
  fs::path m_path;
  bool m_existed = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  mode_t m_mode = 0;
};

// The program as a user starts it: no LOCALAPPDATA, no XDG_STATE_HOME, only a home folder.
class PerUserLog : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
        {"NO_AT_BRIDGE", "1"},
    };
    // std::map::merge moves only keys that env does not already hold. So an extra "HOME" is
    // ignored, while "TMPDIR" is added.
    env.merge(extra);
    return std::make_unique<Process>(binary_dir() / "orrery-desktop", std::vector<std::string>{},
                                     env);
  }
  static bool main_window_shown() {
    return wait_until(
        [] { return !capture("xdotool search --onlyvisible --name '^Zezud Loom$'").empty(); },
        test::start_bound);
  }
  static bool has_log_lines(const fs::path& log) {
    // A file that exists but holds no formatted info line yet does not count as logging.
    return fs::exists(log) && read_file(log).find("][INFO] ") != std::string::npos;
  }

  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  TempDir home;
  TempDir runtime;
};

TEST_F(PerUserLog, AnotherUsersSharedLogFolderDoesNotStopTheStart) {
  // With TMPDIR unset, the shared folder under /tmp is the one the program meets, and it is taken
  // before the start.
  const ScopedEnv tmp("TMPDIR", std::nullopt);
  const OtherUsersFolder shared("/tmp/orrery-logs");
  auto app = start();
  const auto log = home.path() / ".local" / "state" / "orrery" / "logs" / "orrery.log";
  ASSERT_TRUE(wait_until([&] { return has_log_lines(log); }, test::start_bound))
      << app->stderr_text();
  ASSERT_TRUE(main_window_shown()) << app->stderr_text();
  EXPECT_EQ(app->stderr_text().find("error while building"), std::string::npos)
      << app->stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  // Group and other bits must be clear: 0700 means the folder is private to the running user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(test::hang_bound), 0) << app->stderr_text();
}

TEST_F(PerUserLog, AnUnusableStateFolderIsReportedOnceAndTheLogGoesOn) {
  const TempDir tmp;
  // Because the fallback goes inside tmp, the folder it creates is removed with the TempDir.
  const ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto state_logs = home.path() / ".local" / "state" / "orrery" / "logs";
  const OtherUsersFolder taken(state_logs);
  auto app = start({{"TMPDIR", tmp.path().string()}});
  // The fallback name carries the effective uid. For euid 1000 the log is
  // tmp/orrery-logs-1000/orrery.log.
  const auto log = tmp.path() / fmt::format("orrery-logs-{}", ::geteuid()) / "orrery.log";
  ASSERT_TRUE(wait_until([&] { return has_log_lines(log); }, test::start_bound))
      << app->stderr_text();
  ASSERT_TRUE(main_window_shown()) << app->stderr_text();
  const std::string reason = "log: cannot use " + state_logs.string() +
                             ": it belongs to another user; logging to " + log.string();
  const auto text = read_file(log);
  const auto first = text.find("][WARN] " + reason + "\n");
  ASSERT_NE(first, std::string::npos) << text;
  // The search starts past the first match, so finding nothing proves the warning was written only
  // once.
  EXPECT_EQ(text.find(reason, first + reason.size()), std::string::npos) << text;
  // Also said on standard error, once, for whoever looks for the log where it was not written.
  const auto err = app->stderr_text();
  const auto said = err.find(reason + "\n");
  ASSERT_NE(said, std::string::npos) << err;
  EXPECT_EQ(err.find(reason, said + reason.size()), std::string::npos) << err;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(test::hang_bound), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orrery::test
