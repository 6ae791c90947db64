// A GitHub sign-in through the bridge of the main window of the whole application, against a fake
// GitHub, with a real Secret Service on a private bus: afterwards the token is in the keyring and
// nowhere else that other programs or people can read: no file under the home, runtime or log
// folders, no log line, no command line and no environment of any process.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/sign_in_host.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* token = "gho_e2eTokenThatMustStayInTheKeyring42";

// Every regular file below `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error) &&
        test::read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Every process's command line and environment that holds `needle`.
std::vector<std::string> processes_holding(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    for (const char* part : {"cmdline", "environ"}) {
      if (test::read_file(entry.path() / part).find(needle) != std::string::npos) {
        auto comm = test::read_file(entry.path() / "comm");
        comm.erase(comm.find_last_not_of('\n') + 1);
        found.push_back(entry.path().string() + "/" + part + " (" + comm + ")");
      }
    }
  }
  return found;
}

TEST(TokenExposure, SignedInTheTokenIsInTheKeyringAndNowhereElse) {
  auth::test_support::FakeGithub github;
  test::AppHost host("sign in " + github.base());
  test::start_sign_in(host, github, token);

  ASSERT_TRUE(test::wait_until([&] { return !host.report().empty(); }, 120s))
      << host.log() << host.process->stderr_text();
  ASSERT_EQ(host.report(), "signed in as octocat\n")
      << host.report() << host.log() << host.process->stderr_text();
  // The shell really held the token: it asked GitHub who signed in with it.
  bool asked_with_token = false;
  for (const auto& seen : github.seen()) {
    asked_with_token |=
        seen.endpoint == "user" && seen.authorization.find(token) != std::string::npos;
  }
  EXPECT_TRUE(asked_with_token);

  // While everything still runs: the program, its web processes, the runtime, the keyring.
  EXPECT_EQ(processes_holding(token), std::vector<std::string>{});
  for (const auto& root :
       {host.home.path(), host.runtime_dir.path(), host.appdata.path(), host.scratch.path()}) {
    EXPECT_EQ(files_holding(root, token), std::vector<std::string>{}) << root;
  }
  EXPECT_EQ(host.process->stdout_text().find(token), std::string::npos);
  EXPECT_EQ(host.process->stderr_text().find(token), std::string::npos);
  // The log is there and tells of the sign-in without the token.
  EXPECT_FALSE(host.log().empty());

  // The program ends as the desktop ends it; the session ends with it.
  const auto program = host.host_below_wrapper();
  ASSERT_TRUE(program);
  ::kill(*program, SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0) << host.process->stderr_text();
  for (const auto& root : {host.home.path(), host.appdata.path()}) {
    EXPECT_EQ(files_holding(root, token), std::vector<std::string>{}) << root;
  }
}

}  // namespace
}  // namespace orrery
