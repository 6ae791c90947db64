/*
 * Tests run_git, git_origin_url and utf8_lossy, both on real git repositories and with a fake git
 * script placed first on PATH. The fake scripts let each test set git's output, exit status,
 * timing and child processes. That way run_git's handling of arguments, environment, failure, time
 * budgets, large output and invalid UTF-8 can be checked exactly.
 */
#include "git.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Runs a real git command for the test's own setup.
void git_setup(const fs::path& folder, const std::string& args) {
  // The folder is wrapped in single quotes for the shell, and all output is silenced, so only the
  // exit status is checked.
  const std::string command = "git -C '" + folder.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Puts a shell script named git first on PATH; it sees the usual tools through its own PATH.
class FakeGit {
 public:
  // m_path sets PATH to the script's folder for as long as the object lives, so the fake git is
  // the one found. The script resets its own PATH so that its body can still reach the usual
  // tools.
  explicit FakeGit(const std::string& body) : m_path("PATH", m_dir.path().string()) {
    const auto script = m_dir.path() / "git";
    test::write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  const fs::path& dir() const { return m_dir.path(); }

 private:
  // Declared before m_path, so the folder already exists when m_path's initialiser reads its path.
  TempDir m_dir;
  ScopedEnv m_path;
};

// Reads the state field of /proc/<pid>/stat. A file that cannot be read means the process is gone,
// and state Z, a process that has ended but not been reaped, also counts as not alive.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text;
  std::string name;
  char state = 0;
  if (!(stat >> pid_text >> name >> state)) {
    return false;
  }
  return state != 'Z';
}

TEST(GitOriginUrl, AnswersFromRealRepositories) {
  TempDir root;
  // Stops git from searching above root, so plain and missing are not taken to lie inside some
  // enclosing repository.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root.path().string());
  const auto with_origin = root.path() / "with-origin";
  const auto without_origin = root.path() / "without-origin";
  const auto plain = root.path() / "plain";
  fs::create_directories(with_origin);
  fs::create_directories(without_origin);
  fs::create_directories(plain);
  git_setup(with_origin, "init");
  git_setup(with_origin, "remote add origin https://github.com/acme/widgets.git");
  git_setup(without_origin, "init");
  git_setup(without_origin, "remote add upstream https://github.com/acme/other.git");

  struct Case {
    fs::path folder;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {with_origin, "https://github.com/acme/widgets.git"},
      {without_origin, std::nullopt},
      {plain, std::nullopt},
      {root.path() / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_origin_url(c.folder), c.origin) << c.folder;
  }
  // The output comes back raw, with its trailing newline.
  EXPECT_EQ(run_git(with_origin, {"rev-parse", "--is-inside-work-tree"}), "true\n");
  EXPECT_EQ(run_git(plain, {"rev-parse", "--is-inside-work-tree"}), std::nullopt);
}

TEST(RunGit, PassesArgumentsAsIsWithPromptAndPagerOff) {
  ScopedEnv pager("GIT_PAGER", "less");
  FakeGit git(
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
      "printf 'prompt=%s pager=%s\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_PAGER\"");
  // The fake git prints each argument in brackets. The expected text proves that run_git puts -C
  // and the folder first and passes spaces, semicolons and $HOME unchanged, with no shell
  // expanding them.
  const auto output = run_git("/some folder", {"log", "--format=%H; rm -rf /", "$HOME"});
  // GIT_PAGER was set to less above, yet the script sees cat, and GIT_TERMINAL_PROMPT is 0.
  EXPECT_EQ(output,
            "[-C]\n[/some folder]\n[log]\n[--format=%H; rm -rf /]\n[$HOME]\n"
            "prompt=0 pager=cat\n");
}

TEST(RunGit, GivesNothingUnlessGitExitsWithZero) {
  // The stdout text is discarded because the exit status is 3, and git_origin_url gives nothing as
  // well.
  FakeGit git("echo partial output; echo oops >&2; exit 3");
  EXPECT_EQ(run_git("/tmp", {"status"}), std::nullopt);
  EXPECT_EQ(git_origin_url("/tmp"), std::nullopt);
}

TEST(RunGit, BlankOutputIsNoOrigin) {
  // Stdout that holds only whitespace counts as no origin.
  FakeGit git("printf '  \\n\\t\\n'");
  EXPECT_EQ(git_origin_url("/tmp"), std::nullopt);
}

TEST(RunGit, MissingGitGivesNothingAtOnce) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git("/tmp", {"status"}), std::nullopt);
  EXPECT_EQ(git_origin_url("/tmp"), std::nullopt);
  // The two-second bound shows that a missing binary fails at once rather than waiting out a time
  // budget.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RunGit, SlowGitIsKilledWithWhatItStartedAfterTheBudget) {
  // The script starts a long sleep in the background, writes its pid beside the script and waits
  // for it, so run_git must end both the script and the sleep.
  FakeGit git("sleep 30 & echo $! > \"$(dirname \"$0\")/child.pid\"; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git("/tmp", {"fetch"}, std::chrono::milliseconds(300)), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least 300 ms shows that the budget was waited out; under 3 s shows that the 30-second sleep
  // was not.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(3));

  const auto pid_text = test::read_file(git.dir() / "child.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t child = std::stoi(pid_text);
  // The sleep may take a moment to vanish after it is killed, so its state is polled for up to two
  // seconds.
  EXPECT_TRUE(test::wait_until([&] { return !process_alive(child); }, std::chrono::seconds(2)))
      << "the helper git started outlived it";
}

// Regression: output larger than a pipe's buffer used to stall git until the budget ran out.
TEST(RunGit, LargeOutputIsNotLostToAFullPipe) {
  // Both streams must be read while git runs, or the script blocks on a full pipe until the budget
  // ends; only stdout is returned.
  FakeGit git("head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero >&2");
  const auto start = std::chrono::steady_clock::now();
  const auto output = run_git("/tmp", {"status", "--porcelain"});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, std::string(300000, 'a'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(RunGit, InvalidUtf8IsReplaced) {
  FakeGit git("printf 'caf\\303\\251 \\377 end'");
  // \303\251 is a valid two-byte character and is kept as it is, while the stray \377 byte becomes
  // the replacement character EF BF BD.
  EXPECT_EQ(run_git("/tmp", {"log"}), "caf\xC3\xA9 \xEF\xBF\xBD end");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  const std::string r = "\xEF\xBF\xBD";
  // A truncated sequence is one maximal invalid part and so gives one replacement. A surrogate
  // half and an overlong form have no valid prefix, so each of their bytes is replaced separately.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a" + r + "z"},
      {"\xE2\x82", r},                           // truncated three-byte sequence: one replacement
      {"\xE2\x82z", r + "z"},                    // ... followed by text
      {"\xED\xA0\x80", r + r + r},               // surrogate half
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji stays
      {"\xC0\xAF", r + r},                       // overlong
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
  }
}

}  // namespace
}  // namespace orrery
