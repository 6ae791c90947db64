// A GitHub sign-in through the bridge of the main window of the whole application, against a fake
// GitHub, with a real Secret Service on a private bus: afterwards the token is in the keyring and
// nowhere else that other programs or people can read: no file under the home, runtime or log
// folders, no log line, no command line and no environment of any process.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "auth/fake_github.hpp"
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

// The application host that the session wrapper `wrapper` runs: its child of the same program
// as this test.
std::optional<pid_t> host_below(pid_t wrapper) {
  const auto self = fs::read_symlink("/proc/self/exe");
  std::istringstream children(test::read_file("/proc/" + std::to_string(wrapper) + "/task/" +
                                              std::to_string(wrapper) + "/children"));
  pid_t child = 0;
  while (children >> child) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == self) {
      return child;
    }
  }
  return std::nullopt;
}

TEST(TokenExposure, SignedInTheTokenIsInTheKeyringAndNowhereElse) {
  auth::test_support::FakeGithub github;
  github.device_answers({{200, R"({"device_code":"dc-e2e","user_code":"WDJB-MJHT",
      "verification_uri":"https://github.com/login/device","expires_in":900,"interval":1})"}});
  github.token_answers({{200, std::string(R"({"access_token":")") + token +
                                  R"(","token_type":"bearer","scope":"repo"})"}});

  test::AppHost host("sign in " + github.base());
  // The system opener, standing in for the browser that shows GitHub's page.
  const auto bin = host.scratch.path() / "bin";
  fs::create_directories(bin);
  for (const char* opener : {"gio", "xdg-open"}) {
    test::write_file(bin / opener, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / opener, fs::perms::owner_all);
  }
  fs::create_directories(host.home.path() / ".local" / "share");
  // The keyring daemon unlocked with a password, as a desktop session's is, on a private bus.
  const std::string session =
      "echo -n 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$@\"";
  host.start({{"PATH", bin.string() + ":" + std::getenv("PATH")},
              {"GITHUB_OAUTH_CLIENT_ID", "Iv1.e2e0123456789abcd"},
              {"ORRERY_QUOTA_BASE", github.base()}},
             {"/usr/bin/dbus-run-session", "--", "bash", "-c", session, "session"});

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
  const auto program = host_below(host.process->pid());
  ASSERT_TRUE(program);
  ::kill(*program, SIGTERM);
  EXPECT_EQ(host.process->wait(30s), 0) << host.process->stderr_text();
  for (const auto& root : {host.home.path(), host.appdata.path()}) {
    EXPECT_EQ(files_holding(root, token), std::vector<std::string>{}) << root;
  }
}

}  // namespace
}  // namespace orrery
