#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "auth/account_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* inner_env = "ORRERY_KEYRING_INNER";

std::optional<std::string> loaded_text(std::shared_ptr<TokenStore> store) {
  auto loaded = store->load();
  EXPECT_TRUE(loaded) << loaded.error();
  if (!loaded || !loaded->has_value()) {
    return std::nullopt;
  }
  return std::string((*loaded)->view());
}

// These two run only inside the private Secret Service that the test below starts; each is a
// process of its own, so the second sees what the first stored as a later run would.
TEST(KeyringInner, FirstRun) {
  if (std::getenv(inner_env) == nullptr) {
    GTEST_SKIP() << "runs inside KeyringStore.KeepsTheTokenAcrossRuns";
  }
  auto store = make_secret_service_store();
  EXPECT_EQ(loaded_text(store), std::nullopt);
  EXPECT_TRUE(store->remove());
  ASSERT_TRUE(store->store(SecretString("gho_first")));
  EXPECT_EQ(loaded_text(store), "gho_first");
  ASSERT_TRUE(store->store(SecretString("gho_second")));
  EXPECT_EQ(loaded_text(store), "gho_second");
}

TEST(KeyringInner, SecondRun) {
  if (std::getenv(inner_env) == nullptr) {
    GTEST_SKIP() << "runs inside KeyringStore.KeepsTheTokenAcrossRuns";
  }
  set_token_store(nullptr);
  auto loaded = test_support::run_task(load_github_token());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->view(), "gho_second");
  ASSERT_TRUE(test_support::run_task(delete_github_token()));
  EXPECT_EQ(loaded_text(token_store()), std::nullopt);
  EXPECT_TRUE(test_support::run_task(delete_github_token()));
}

TEST(KeyringStore, KeepsTheTokenAcrossRuns) {
  orrery::test::TempDir home;
  fs::create_directories(home.path() / "data");
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  const std::string script =
      "set -e\n"
      // An empty password creates no login keyring, so the store would prompt for one.
      "echo -n 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      "\"$1\" --gtest_filter=KeyringInner.FirstRun\n"
      "\"$1\" --gtest_filter=KeyringInner.SecondRun\n";
  orrery::test::Process session(
      "/usr/bin/dbus-run-session",
      {"--", "bash", "-c", script, "keyring", fs::read_symlink("/proc/self/exe").string()},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home.path() / "data").string()},
       {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
       {inner_env, "1"}});
  const auto status = session.wait(std::chrono::seconds(50));
  ASSERT_TRUE(status.has_value()) << session.stdout_text() << session.stderr_text();
  EXPECT_EQ(*status, 0) << session.stdout_text() << session.stderr_text();
  const auto out = session.stdout_text();
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.FirstRun"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.SecondRun"), std::string::npos) << out;
}

TEST(KeyringStore, WithoutASecretServiceErrorsCarryTheStoreText) {
  orrery::test::TempDir dir;
  orrery::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              "unix:path=" + (dir.path() / "no-bus").string());
  auto store = make_secret_service_store();
  auto loaded = store->load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("keyring backend error: ")) << loaded.error();
  EXPECT_GT(loaded.error().size(), std::string("keyring backend error: ").size());
  auto stored = store->store(SecretString("x"));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("keyring backend error: "));
  auto removed = store->remove();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("keyring backend error: "));
}

TEST(SecretString, WipeEmptiesTheBuffer) {
  SecretString secret("abc");
  SecretString copy = secret;
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.view(), "");
  EXPECT_EQ(copy.view(), "abc");
  SecretString moved = std::move(copy);
  EXPECT_EQ(moved.view(), "abc");
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace orrery::auth
