#include "framework/invoke_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/user_gestures.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

std::string key_for(const std::vector<InvokeKeys::Minted>& minted, std::string_view origin) {
  for (const auto& m : minted) {
    if (m.origin == origin) {
      return m.key;
    }
  }
  return {};
}

TEST(InvokeKeys, EachKeyIsBoundToTheWindowAndOriginItWasMintedFor) {
  InvokeKeys keys;
  const auto main = keys.next_generation("main", {"loom://localhost", "http://127.0.0.1"});
  const auto prefs = keys.next_generation("preferences", {"loom://localhost"});
  ASSERT_EQ(main.size(), 2u);
  std::set<std::string> distinct;
  for (const auto& k : {key_for(main, "loom://localhost"), key_for(main, "http://127.0.0.1"),
                        key_for(prefs, "loom://localhost")}) {
    EXPECT_EQ(k.size(), 64u);
    distinct.insert(k);
  }
  EXPECT_EQ(distinct.size(), 3u);

  const auto remote = keys.find(key_for(main, "http://127.0.0.1"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->label, "main");
  EXPECT_EQ(remote->origin, "http://127.0.0.1");
  const auto local = keys.find(key_for(prefs, "loom://localhost"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->label, "preferences");
  EXPECT_FALSE(keys.find(""));
  EXPECT_FALSE(keys.find(std::string(64, '0')));
  EXPECT_FALSE(keys.find(key_for(main, "loom://localhost").substr(0, 63)));
}

TEST(InvokeKeys, KeysOfReplacedDocumentsStopWorking) {
  InvokeKeys keys;
  const auto first =
      key_for(keys.next_generation("main", {"loom://localhost"}), "loom://localhost");
  // The first document commits: it holds `first`, the next one gets `second`.
  const auto second =
      key_for(keys.next_generation("main", {"loom://localhost"}), "loom://localhost");
  EXPECT_TRUE(keys.find(first));
  EXPECT_TRUE(keys.find(second));
  // The second document commits and replaces the first.
  const auto other = keys.next_generation("preferences", {"loom://localhost"});
  (void)keys.next_generation("main", {"loom://localhost"});
  EXPECT_FALSE(keys.find(first));
  EXPECT_TRUE(keys.find(second));
  // Another window's keys live by their own window's documents.
  EXPECT_TRUE(keys.find(key_for(other, "loom://localhost")));
  keys.forget_window("main");
  EXPECT_FALSE(keys.find(second));
  EXPECT_TRUE(keys.find(key_for(other, "loom://localhost")));
}

TEST(InvokeKeys, AMovedPortRebindsOnlyTheNextDocumentsKeys) {
  InvokeKeys keys;
  const std::vector<std::string> before = {"loom://localhost", "http://127.0.0.1:4312"};
  const std::vector<std::string> after = {"loom://localhost", "http://127.0.0.1:5100"};
  const auto shown = keys.next_generation("main", before);
  const auto next = keys.next_generation("main", before);
  const auto rebound = keys.rebind_next("main", after, true);
  ASSERT_EQ(rebound.size(), 2u);
  // The local key of the next document stays, the old port's is gone, the new port has one.
  EXPECT_EQ(key_for(rebound, "loom://localhost"), key_for(next, "loom://localhost"));
  EXPECT_FALSE(keys.find(key_for(next, "http://127.0.0.1:4312")));
  const auto moved = keys.find(key_for(rebound, "http://127.0.0.1:5100"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->origin, "http://127.0.0.1:5100");
  // The document shown now keeps what it holds; the old port's key is marked as outliving it.
  const auto local = keys.find(key_for(shown, "loom://localhost"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->outlived_move);
  const auto kept = keys.find(key_for(shown, "http://127.0.0.1:4312"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->outlived_move);
  EXPECT_EQ(kept->origin, "http://127.0.0.1:4312");
  EXPECT_FALSE(keys.find(key_for(rebound, "http://127.0.0.1:5100"))->outlived_move);
  // Its successor's commit then retires it as usual.
  (void)keys.next_generation("main", after);
  EXPECT_FALSE(keys.find(key_for(shown, "loom://localhost")));
  EXPECT_TRUE(keys.find(key_for(rebound, "http://127.0.0.1:5100")));
}

// No runtime of ours any more: the shown document loses the old port's key at once, and a later
// move to a port gives it back nothing.
TEST(InvokeKeys, AMoveToNoPortRetiresTheShownDocumentsOldPortKey) {
  InvokeKeys keys;
  const std::vector<std::string> before = {"loom://localhost", "http://127.0.0.1:4312"};
  const std::vector<std::string> none = {"loom://localhost"};
  const auto shown = keys.next_generation("main", before);
  (void)keys.next_generation("main", before);
  const auto other = keys.next_generation("preferences", before);
  (void)keys.rebind_next("main", none, false);
  EXPECT_FALSE(keys.find(key_for(shown, "http://127.0.0.1:4312")));
  EXPECT_TRUE(keys.find(key_for(shown, "loom://localhost")));
  (void)keys.rebind_next("main", {"loom://localhost", "http://127.0.0.1:5100"}, true);
  EXPECT_FALSE(keys.find(key_for(shown, "http://127.0.0.1:4312")));
  // Only the window named moves.
  EXPECT_TRUE(keys.find(key_for(other, "http://127.0.0.1:4312")));
}

TEST(UserGestures, EachPressAllowsOneActionForAShortWhile) {
  UserGestures gestures;
  const UserGestures::Clock::time_point t0{100s};
  EXPECT_FALSE(gestures.take(t0));
  gestures.pressed(t0);
  EXPECT_TRUE(gestures.take(t0 + 10ms));
  EXPECT_FALSE(gestures.take(t0 + 20ms));
  gestures.pressed(t0 + 1s);
  EXPECT_FALSE(gestures.take(t0 + 1s + UserGestures::lifetime + 1ms));
  gestures.pressed(t0 + 20s);
  EXPECT_TRUE(gestures.take(t0 + 20s + UserGestures::lifetime));
}

}  // namespace
}  // namespace orrery::framework
