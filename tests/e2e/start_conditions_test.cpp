// The real program started as people start it on real desktops: after su, from a terminal
// without a display, with closed standard descriptors, under a memory limit, and on a display
// that goes away.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>

#include "support/app_under_test.hpp"
#include "support/own_display.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t other_user = 65534;
constexpr const char* title = "Zezud Loom";

std::string read_link(const fs::path& link) {
  std::error_code ec;
  const auto target = fs::read_symlink(link, ec);
  return ec ? "(" + ec.message() + ")" : target.string();
}

// Gives a folder to another user for the life of the object (made if missing, removed after).
class OtherUsersFolder {
 public:
  explicit OtherUsersFolder(fs::path path) : m_path(std::move(path)) {
    m_made = fs::create_directories(m_path);
    EXPECT_EQ(::chown(m_path.c_str(), other_user, other_user), 0);
    EXPECT_EQ(::chmod(m_path.c_str(), 0700), 0);
  }
  ~OtherUsersFolder() {
    std::error_code ignored;
    if (m_made) {
      fs::remove_all(m_path, ignored);
    } else {
      (void)::chown(m_path.c_str(), ::geteuid(), ::getegid());
    }
  }
  OtherUsersFolder(const OtherUsersFolder&) = delete;
  OtherUsersFolder& operator=(const OtherUsersFolder&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  bool m_made = false;
};

// The environment of a start in a home, runtime folder and log folder of its own, with its own
// state and cache folders whatever the test's environment holds.
struct Homes {
  TempDir home;
  TempDir runtime;
  TempDir local;
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    std::map<std::string, std::string> all{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
        {"XDG_STATE_HOME", (home.path() / ".local" / "state").string()},
        {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
        {"LOCALAPPDATA", local.path().string()},
        {"NO_AT_BRIDGE", "1"},
    };
    for (auto& [key, value] : extra) {
      all[key] = value;
    }
    return all;
  }
  fs::path log_path() const { return local.path() / "Orrery" / "Logs" / "orrery.log"; }
};

int window_count(const std::string& display = {}) {
  const auto prefix = display.empty() ? std::string() : "DISPLAY=" + display + " ";
  const auto ids =
      capture(prefix + "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

// One row of the table below: what its start changes, run through sh (exec keeps the pid).
struct Start {
  const char* name = "";
  std::map<std::string, std::string> env = {};
  std::vector<std::string> unset = {};
  bool close_output = false;
  std::unique_ptr<Homes> homes = std::make_unique<Homes>();
  std::unique_ptr<Process> first = nullptr;

  std::unique_ptr<Process> launch(const std::vector<std::string>& args,
                                  const std::vector<std::string>& also_unset = {}) const {
    std::string script;
    for (const auto& variable : unset) {
      script += "unset " + variable + "; ";
    }
    for (const auto& variable : also_unset) {
      script += "unset " + variable + "; ";
    }
    script += "exec \"$0\" \"$@\"";
    if (close_output) {
      script += " >&- 2>&-";
    }
    std::vector<std::string> sh_args{"-c", script, (binary_dir() / "orrery-desktop").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return std::make_unique<Process>("/bin/sh", sh_args, homes->env(env));
  }
};

// Each start finds a channel in a folder only its user can reach, runs, and takes the link of a
// second start made without a display; a start with stdout and stderr closed keeps them off the
// display connection. The rows run side by side, each in its own home.
TEST(StartConditions, EveryStartRunsAndASecondStartWithoutADisplayHandsOver) {
  const bool root = ::geteuid() == 0;
  TempDir long_tmp_base;
  const auto long_tmp = long_tmp_base.path() / std::string(120, 't');
  fs::create_directories(long_tmp);
  TempDir foreign_runtime;
  std::optional<OtherUsersFolder> taken_tmp;
  if (root) {
    EXPECT_EQ(::chown(foreign_runtime.path().c_str(), other_user, other_user), 0);
    taken_tmp.emplace(fs::path("/tmp") / fmt::format("com.quellcraft.desktop-{}", ::geteuid()));
  }

  std::vector<Start> starts;
  starts.push_back({.name = "long TMPDIR, no XDG_RUNTIME_DIR",
                    .env = {{"TMPDIR", long_tmp.string()}},
                    .unset = {"XDG_RUNTIME_DIR"}});
  starts.push_back({.name = "standard output and error closed", .close_output = true});
  if (root) {
    starts.push_back({.name = "another user's XDG_RUNTIME_DIR (after su)",
                      .env = {{"XDG_RUNTIME_DIR", foreign_runtime.path().string()}}});
    starts.push_back({.name = "the temporary channel folder taken by another user",
                      .env = {{"TMPDIR", "/tmp"}},
                      .unset = {"XDG_RUNTIME_DIR"}});
  }
  for (auto& start : starts) {
    start.first = start.launch({});
  }

  const auto count = static_cast<int>(starts.size());
  ASSERT_TRUE(wait_until([&] { return window_count() >= count; }, 90s)) << [&] {
    std::string why;
    for (const auto& start : starts) {
      why += fmt::format("{}: running {} stderr {}\n", start.name, start.first->running(),
                         start.first->stderr_text());
    }
    return why;
  }();

  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    EXPECT_TRUE(start.first->running());
    if (start.close_output) {
      // Opened on /dev/null at start, so the display connection took other numbers.
      const auto fds = fs::path("/proc") / std::to_string(start.first->pid()) / "fd";
      EXPECT_EQ(read_link(fds / "1"), "/dev/null");
      EXPECT_EQ(read_link(fds / "2"), "/dev/null");
    }
  }

  // A link opened from a terminal with no display: handed over, and logged escaped.
  std::vector<std::unique_ptr<Process>> seconds;
  for (const auto& start : starts) {
    seconds.push_back(
        start.launch({"orrery://open/\xff\u202eexe.txt"}, {"DISPLAY", "WAYLAND_DISPLAY"}));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i].name);
    EXPECT_EQ(seconds[i]->wait(120s), 0) << seconds[i]->stderr_text();
    const auto log_path = starts[i].homes->log_path();
    EXPECT_TRUE(wait_until(
        [&] {
          return fs::exists(log_path) &&
                 read_file(log_path).find(
                     "deep link received: orrery://open/\\xFF\\u{202E}exe.txt\n") !=
                     std::string::npos;
        },
        test::hang_bound))
        << (fs::exists(log_path) ? read_file(log_path) : "no log");
    EXPECT_EQ(read_file(log_path).find("starting without hand-over"), std::string::npos);
  }
  EXPECT_EQ(window_count(), count);
  // The engine's page rules went into a folder of the user's own, never into another user's.
  if (root) {
    for (const auto& entry : fs::directory_iterator(foreign_runtime.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("orrery-page-rules-"))
          << entry.path();
    }
  }

  for (auto& start : starts) {
    SCOPED_TRACE(start.name);
    start.first->signal(SIGTERM);
    EXPECT_EQ(start.first->wait(test::hang_bound), 0) << start.first->stderr_text();
    EXPECT_EQ(read_file(start.homes->log_path()).find("could not put the page navigation rules"),
              std::string::npos)
        << read_file(start.homes->log_path());
  }
  if (taken_tmp) {
    // The other user's folder was neither used nor changed.
    struct stat st {};
    ASSERT_EQ(::lstat(taken_tmp->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_user);
    EXPECT_TRUE(fs::is_empty(taken_tmp->path()));
  }
}

// Under an address-space limit the web engine would abort in its own start without a word.
TEST(StartConditions, ATooSmallAddressSpaceLimitIsExplained) {
  // A sanitized program cannot start under an address-space limit at all, so this runs the
  // release build the test command makes beside the sanitized one.
  const auto program = binary_dir() / "release" / "orrery-desktop";
  if (!fs::exists(program)) {
    GTEST_SKIP() << "no release build at " << program;
  }
  const Homes homes;
  Process limited("/bin/sh", {"-c", "ulimit -v 4194304 && exec \"$0\"", program.string()},
                  homes.env({}));
  const auto status = limited.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string said =
      "the address-space limit (ulimit -v) is 4194304 KiB; the web engine needs at least 8 GiB";
  EXPECT_NE(limited.stderr_text().find(said), std::string::npos) << limited.stderr_text();
  ASSERT_TRUE(fs::exists(homes.log_path()));
  EXPECT_NE(read_file(homes.log_path()).find("][ERROR] " + said), std::string::npos);
}

// The display goes away under the running program: it says so in its log before it ends.
TEST(StartConditions, LosingTheDisplayIsLogged) {
  const auto xvfb = display_server();
  const auto display = display_name(*xvfb);
  ASSERT_FALSE(display.empty()) << xvfb->stderr_text();
  const Homes homes;
  Process app(binary_dir() / "orrery-desktop", {}, homes.env({{"DISPLAY", display}}));
  ASSERT_TRUE(wait_until([&] { return window_count(display) > 0; }, 60s)) << app.stderr_text();

  xvfb->signal(SIGKILL);
  const auto status = app.wait(test::hang_bound);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(read_file(homes.log_path())
                .find("][ERROR] lost the connection to the display " + display + "; exiting"),
            std::string::npos)
      << read_file(homes.log_path());
}

// The engine's compiled page rules live in the runtime folder for one run; a run that ends
// because its display went away leaves none behind either.
TEST(StartConditions, LosingTheDisplayLeavesNoPageRules) {
  const auto xvfb = display_server();
  const auto display = display_name(*xvfb);
  ASSERT_FALSE(display.empty()) << xvfb->stderr_text();
  const Homes homes;
  const auto rules_folders = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(homes.runtime.path())) {
      if (entry.path().filename().string().starts_with("orrery-page-rules-")) {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  };
  Process app(binary_dir() / "orrery-desktop", {}, homes.env({{"DISPLAY", display}}));
  ASSERT_TRUE(wait_until([&] { return !rules_folders().empty(); }, 60s)) << app.stderr_text();

  xvfb->signal(SIGKILL);
  const auto status = app.wait(test::hang_bound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(rules_folders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orrery::test
