/*
 * Tests how GitHub remote addresses are parsed and which repository facts get_repo_info reports
 * for a folder. The parsing test compares parse_github_remote's owner and name pair, or its empty
 * result, for each address. The RepoFacts fixture builds real git repositories in a temporary
 * folder, with a fixed identity and no global git config. It routes the /repos/octo/hello lookup
 * to a fake server whose status, headers and body each test can change before calling info(). The
 * handler records the Authorization, User-Agent and Accept headers it received, so tests can check
 * what was sent and whether a token went out.
 */
#include "auth/repo_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/account_fixture.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;

TEST(GithubRemote, ShapesOfOriginAddresses) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // Trailing slashes and one ".git" suffix are dropped, so "hello.git.git" keeps "hello.git". An
  // extra path part, another host, a differently cased host, an empty owner or name, or a local
  // path all give no result.
  const std::pair<const char*, Pair> cases[] = {
      {"git@github.com:octo/hello.git", Pair({"octo", "hello"})},
      {"https://github.com/octo/hello/", Pair({"octo", "hello"})},
      {"https://github.com/octo/hello.git//", Pair({"octo", "hello"})},
      {"ssh://git@github.com/octo/hello", Pair({"octo", "hello"})},
      {"http://github.com/octo/hello.git.git", Pair({"octo", "hello.git"})},
      {"https://github.com/group/sub/hello", std::nullopt},
      {"https://gitlab.com/octo/hello", std::nullopt},
      {"https://GitHub.com/octo/hello", std::nullopt},
      {"https://github.com/octo", std::nullopt},
      {"https://github.com//hello", std::nullopt},
      {"git@github.com:octo/", std::nullopt},
      {"/srv/git/hello.git", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    // Streaming the address makes a failing case name its own input.
    EXPECT_EQ(parse_github_remote(url), expected) << url;
  }
}

// Real repositories: a bare upstream, a working clone tracking it, and a second clone that pushes.
class RepoFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // "-b main" fixes the branch name, so the expected "main" does not depend on git's default
    // branch.
    git(m_dir.path(), "init -q --bare -b main up.git");
    // The clone names its remote "up", which leaves "origin" free for the GitHub address added
    // below, while sync state is measured against up/main.
    git(m_dir.path(), "clone -q -o up up.git work");
    commit(work(), "first");
    git(work(), "push -q up main");
    git(work(), "branch -q --set-upstream-to=up/main");
    // The repository name comes from origin while sync state comes from the upstream, so the two
    // can be changed separately.
    git(work(), "remote add origin git@github.com:octo/hello.git");
    m_fake.server().Get("/repos/octo/hello",
                        [this](const httplib::Request& request, httplib::Response& response) {
                          m_auth = request.get_header_value("Authorization");
                          m_user_agent = request.get_header_value("User-Agent");
                          m_accept = request.get_header_value("Accept");
                          // Status, headers and body are read on every request, so a test may
                          // change them between info() calls.
                          response.status = m_status;
                          for (const auto& [name, value] : m_headers) {
                            response.set_header(name, value);
                          }
                          response.set_content(m_body, "application/json");
                        });
    m_fake.start();
  }

  static void git(const fs::path& folder, const std::string& args) {
    // Output is discarded, so only a nonzero exit fails the test, reported with the command text.
    const std::string command = "git -C '" + folder.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void commit(const fs::path& folder, const std::string& name) {
    orrery::test::write_file(folder / (name + ".txt"), name);
    git(folder, "add " + name + ".txt");
    git(folder, "commit -q -m " + name);
  }
  fs::path work() const { return m_dir.path() / "work"; }
  nlohmann::ordered_json info(const fs::path& folder) {
    auto result = run_task(get_repo_info(folder.string(), m_fake.endpoints()));
    EXPECT_TRUE(result);
    // A failed call yields empty JSON, so the caller's comparison fails instead of dereferencing
    // an error.
    return result ? *result : nlohmann::ordered_json();
  }

  orrery::test::TempDir m_dir;
  // The author and committer variables let "git commit" run without any user config.
  orrery::test::ScopedEnv m_name{"GIT_AUTHOR_NAME", "Test"};
  orrery::test::ScopedEnv m_mail{"GIT_AUTHOR_EMAIL", "test@example.com"};
  orrery::test::ScopedEnv m_cname{"GIT_COMMITTER_NAME", "Test"};
  orrery::test::ScopedEnv m_cmail{"GIT_COMMITTER_EMAIL", "test@example.com"};
  // Pointing the global config at /dev/null keeps the user's own git settings out of the
  // repositories.
  orrery::test::ScopedEnv m_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test_support::ScopedMemoryStore m_store;
  test_support::FakeServer m_fake;
  std::string m_auth;
  std::string m_user_agent;
  std::string m_accept;
  int m_status = 200;
  // By default the lookup says the repository is private.
  std::string m_body = R"({"private":true,"name":"hello"})";
  std::vector<std::pair<std::string, std::string>> m_headers;
};

TEST_F(RepoFacts, ACleanTrackingRepositoryWithToken) {
  // With a token in the store, the lookup carries it as a Bearer header.
  ASSERT_TRUE(m_store.store->store(SecretString("gho_t")));
  EXPECT_EQ(
      info(work()).dump(),
      R"({"name":"octo/hello","branch":"main","is_private":true,"sync_state":{"kind":"clean"}})");
  EXPECT_EQ(m_auth, "Bearer gho_t");
  EXPECT_EQ(m_user_agent, "orrery-desktop/1.0.68");
  EXPECT_EQ(m_accept, "application/vnd.github+json");
}

TEST_F(RepoFacts, SyncStatesAgainstTheUpstream) {
  // A second clone pushes one commit. After the fetch, up/main is one commit ahead of work, which
  // gives "behind" 1.
  git(m_dir.path(), "clone -q -o up up.git other");
  commit(m_dir.path() / "other", "theirs");
  git(m_dir.path() / "other", "push -q up main");
  git(work(), "fetch -q up");
  EXPECT_EQ(info(work())["sync_state"].dump(), R"({"kind":"behind","count":1})");
  commit(work(), "mine1");
  commit(work(), "mine2");
  // Work is now two ahead and one behind at the same time, and the state reported is "ahead" with
  // 2.
  EXPECT_EQ(info(work())["sync_state"].dump(), R"({"kind":"ahead","count":2})");
  for (const char* name : {"a", "b", "c"}) {
    orrery::test::write_file(work() / name, "x");
  }
  // Three untracked files turn the state into "dirty" with a count of 3, which outranks being
  // ahead.
  EXPECT_EQ(info(work())["sync_state"].dump(), R"({"kind":"dirty","count":3})");
}

TEST_F(RepoFacts, DetachedHeadAndOtherHosts) {
  // A detached HEAD is reported with "HEAD" as the branch, and the state is no_remote because
  // nothing is tracked.
  git(work(), "checkout -q --detach");
  auto detached = info(work());
  EXPECT_EQ(detached["branch"], "HEAD");
  EXPECT_EQ(detached["sync_state"].dump(), R"({"kind":"no_remote"})");
  git(work(), "checkout -q main");
  // With an origin on another host, all three GitHub facts become null, yet sync state is still
  // measured against "up".
  git(work(), "remote set-url origin https://gitlab.com/octo/hello.git");
  EXPECT_EQ(info(work()).dump(),
            R"({"name":null,"branch":null,"is_private":null,"sync_state":{"kind":"clean"}})");
}

TEST_F(RepoFacts, FoldersThatAreNoRepository) {
  const std::string none =
      R"({"name":null,"branch":null,"is_private":null,"sync_state":{"kind":"no_remote"}})";
  fs::create_directories(m_dir.path() / "plain");
  // An ordinary folder and a missing path give the same all-null answer, and info() still succeeds
  // for both.
  EXPECT_EQ(info(m_dir.path() / "plain").dump(), none);
  EXPECT_EQ(info(m_dir.path() / "missing").dump(), none);
}

TEST_F(RepoFacts, GithubFailuresLeavePrivacyUnknown) {
  test_support::CapturedLog log;
  m_status = 404;
  m_body = R"({"message":"Not Found"})";
  auto hidden = info(work());
  EXPECT_EQ(hidden["is_private"], nullptr);
  EXPECT_EQ(hidden["name"], "octo/hello");
  // No token was stored in this test, so no Authorization header was sent.
  EXPECT_TRUE(m_auth.empty());

  // A 403 with one request remaining is not logged as rate-limited. Only the later answer with
  // zero remaining is logged.
  m_status = 403;
  m_headers = {{"x-ratelimit-remaining", "1"}};
  EXPECT_EQ(info(work())["is_private"], nullptr);
  EXPECT_EQ(log.text().find("rate-limited"), std::string::npos);
  m_headers = {{"X-RateLimit-Remaining", "0"}};
  EXPECT_EQ(info(work())["is_private"], nullptr);
  EXPECT_NE(log.text().find("GitHub /repos rate-limited for octo/hello"), std::string::npos);

  m_status = 200;
  m_headers.clear();
  m_body = R"({"name":"hello"})";
  // A 200 body without "private" leaves privacy unknown, while an explicit false is passed
  // through.
  EXPECT_EQ(info(work())["is_private"], nullptr);
  m_body = R"({"private":false})";
  EXPECT_EQ(info(work())["is_private"], false);
}

}  // namespace
}  // namespace orrery::auth
