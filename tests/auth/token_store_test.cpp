/*
 * Tests the Secret Service token store and SecretString. KeyringStore.KeepsTheTokenAcrossRuns
 * starts a private D-Bus session with an unlocked gnome-keyring in a temporary home. It then runs
 * this same binary four times, one filter each, as separate processes. Those KeyringInner tests
 * skip unless ORRERY_KEYRING_INNER is set, and each later one sees what the earlier processes
 * stored. libsecret helpers look up the entry by its two attributes, as any other client would, to
 * check what was stored and that entries written without a schema are read. Other tests cover the
 * errors seen without a session bus and how SecretString behaves on wipe, copy and move.
 */
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "auth/account_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* inner_env = "ORRERY_KEYRING_INNER";

// Both a failed load and an empty store give nullopt, and a failure is also recorded as a test
// failure.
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
  // Removing from an empty store succeeds.
  EXPECT_TRUE(store->remove());
  ASSERT_TRUE(store->store(SecretString("gho_first")));
  EXPECT_EQ(loaded_text(store), "gho_first");
  // A second store replaces the first token, and FoundByItsAttributes later checks that only one
  // entry remains.
  ASSERT_TRUE(store->store(SecretString("gho_second")));
  EXPECT_EQ(loaded_text(store), "gho_second");
}

TEST(KeyringInner, SecondRun) {
  if (std::getenv(inner_env) == nullptr) {
    GTEST_SKIP() << "runs inside KeyringStore.KeepsTheTokenAcrossRuns";
  }
  // With no store set, load_github_token still finds what FirstRun stored in its own process.
  set_token_store(nullptr);
  auto loaded = test_support::run_task(load_github_token());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->view(), "gho_second");
  ASSERT_TRUE(test_support::run_task(delete_github_token()));
  EXPECT_EQ(loaded_text(token_store()), std::nullopt);
  // Deleting when nothing is left still succeeds.
  EXPECT_TRUE(test_support::run_task(delete_github_token()));
}

// The entry as any other client of the Secret Service sees it: found by its two attributes
// alone, whatever schema stored it.
GHashTable* entry_attributes() {
  // The table has no free functions, so the literal keys and values are never freed, and the casts
  // only satisfy GLib's non-const pointers.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>("com.quellcraft.desktop"));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>("github-oauth-token"));
  return attributes;
}

// Each entry holding the two attributes: its secret and all of its attributes.
struct FoundEntry {
  std::string secret;
  std::map<std::string, std::string> attributes;
};

std::vector<FoundEntry> entries_by_attributes() {
  GHashTable* attributes = entry_attributes();
  GError* error = nullptr;
  // ALL returns every match, UNLOCK opens locked collections, and LOAD_SECRETS fetches the values
  // so that secret_item_get_secret has something to return.
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) {
    g_error_free(error);
  }
  std::vector<FoundEntry> found;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    FoundEntry entry;
    // An item whose secret was not loaded keeps an empty secret.
    if (SecretValue* value = secret_item_get_secret(item)) {
      entry.secret = secret_value_get_text(value);
      secret_value_unref(value);
    }
    GHashTable* held = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer text = nullptr;
    g_hash_table_iter_init(&iter, held);
    while (g_hash_table_iter_next(&iter, &key, &text)) {
      entry.attributes[static_cast<const char*>(key)] = static_cast<const char*>(text);
    }
    // secret_item_get_attributes hands back a new reference, which is released once the attributes
    // have been copied.
    g_hash_table_unref(held);
    found.push_back(entry);
  }
  // Frees the list and releases each item the search returned.
  g_list_free_full(items, g_object_unref);
  return found;
}

TEST(KeyringInner, FoundByItsAttributes) {
  if (std::getenv(inner_env) == nullptr) {
    GTEST_SKIP() << "runs inside KeyringStore.KeepsTheTokenAcrossRuns";
  }
  // What the first run stored, as one entry under the service and account names.
  const auto found = entries_by_attributes();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].secret, "gho_second");
  EXPECT_EQ(found[0].attributes.at("service"), "com.quellcraft.desktop");
  EXPECT_EQ(found[0].attributes.at("account"), "github-oauth-token");
}

TEST(KeyringInner, StoredByAnotherClient) {
  if (std::getenv(inner_env) == nullptr) {
    GTEST_SKIP() << "runs inside KeyringStore.KeepsTheTokenAcrossRuns";
  }
  // An entry made by its attributes alone, with no schema of ours, is the shell's token.
  GHashTable* attributes = entry_attributes();
  GError* error = nullptr;
  // A null schema stores the entry under the attributes alone, as a client without this code's
  // schema would.
  secret_password_storev_sync(nullptr, attributes, SECRET_COLLECTION_DEFAULT, "stored elsewhere",
                              "gho_from_elsewhere", nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;
  auto store = make_secret_service_store();
  EXPECT_EQ(loaded_text(store), "gho_from_elsewhere");
  ASSERT_TRUE(store->remove());
  // Removing through the store deletes the entry made by the other client, too.
  EXPECT_TRUE(entries_by_attributes().empty());
}

TEST(KeyringStore, KeepsTheTokenAcrossRuns) {
  orrery::test::TempDir home;
  fs::create_directories(home.path() / "data");
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // With "set -e", the first failing run stops the script. SecondRun deletes the token, so
  // StoredByAnotherClient starts with an empty keyring.
  const std::string script =
      "set -e\n"
      // An empty password creates no login keyring, so the store would prompt for one.
      "echo -n 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      "\"$1\" --gtest_filter=KeyringInner.FirstRun\n"
      "\"$1\" --gtest_filter=KeyringInner.FoundByItsAttributes\n"
      "\"$1\" --gtest_filter=KeyringInner.SecondRun\n"
      "\"$1\" --gtest_filter=KeyringInner.StoredByAnotherClient\n";
  // "keyring" becomes $0, and this binary's own path, read from /proc/self/exe, becomes $1.
  orrery::test::Process session(
      "/usr/bin/dbus-run-session",
      {"--", "bash", "-c", script, "keyring", fs::read_symlink("/proc/self/exe").string()},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home.path() / "data").string()},
       {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
       {inner_env, "1"}});
  // No value means the session did not finish within 50 seconds.
  const auto status = session.wait(std::chrono::seconds(50));
  ASSERT_TRUE(status.has_value()) << session.stdout_text() << session.stderr_text();
  EXPECT_EQ(*status, 0) << session.stdout_text() << session.stderr_text();
  const auto out = session.stdout_text();
  // Finding no "SKIPPED" shows that the variable reached the inner runs.
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.FirstRun"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.SecondRun"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.FoundByItsAttributes"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] KeyringInner.StoredByAnotherClient"), std::string::npos) << out;
}

TEST(KeyringStore, WithoutASecretServiceErrorsCarryTheStoreText) {
  orrery::test::TempDir dir;
  // A bus address pointing at a socket that does not exist makes load, store and remove each fail
  // with the store's prefix followed by some detail.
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
  // The copy owns its own buffer, so wiping the original leaves it intact, and the moved-from
  // string ends up empty.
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
