#include "framework/invoke_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/page_boundary/refusal_tally.hpp"
#include "framework/page_boundary/user_gestures.hpp"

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
  EXPECT_FALSE(gestures.take("d", t0));
  gestures.pressed(t0);
  gestures.document_pressed("d", "http://127.0.0.1:4312", t0 + 1ms);
  EXPECT_TRUE(gestures.take("d", t0 + 10ms));
  EXPECT_FALSE(gestures.take("d", t0 + 20ms));
  gestures.pressed(t0 + 1s);
  gestures.document_pressed("d", "http://127.0.0.1:4312", t0 + 1s);
  EXPECT_FALSE(gestures.take("d", t0 + 1s + UserGestures::lifetime + 1ms));
  gestures.pressed(t0 + 20s);
  gestures.document_pressed("d", "http://127.0.0.1:4312", t0 + 20s);
  EXPECT_TRUE(gestures.take("d", t0 + 20s + UserGestures::lifetime));
}

// Presses in the window's documents, and which document may then open a link: only the one
// pressed (or, for a top-level navigation, which names only its origin, a document of the pressed
// one's origin), once per physical press, whatever another document claims or asks.
TEST(UserGestures, APressCountsOnlyForTheDocumentThatReceivedIt) {
  const UserGestures::Clock::time_point t0{100s};
  constexpr const char* ours = "http://127.0.0.1:4312";
  constexpr const char* outside = "http://127.0.0.2:8080";
  struct Step {
    enum Kind { window_press, document_press, take, take_for_origin } kind;
    const char* doc_or_origin;
    bool expected;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a press elsewhere gives a flooding frame nothing",
       {{Step::window_press, "", false},
        {Step::document_press, "page", false},
        {Step::take, "frame", false},
        {Step::take, "frame", false},
        {Step::take, "page", true}}},
      {"the pressed document's own request comes after another's",
       {{Step::window_press, "", false},
        {Step::document_press, "page", false},
        {Step::take, "frame", false},
        {Step::take, "page", true},
        {Step::take, "page", false}}},
      {"a document's claim without a press of the window counts for nothing",
       {{Step::document_press, "frame", false}, {Step::take, "frame", false}}},
      {"one press of the window counts for one document only",
       {{Step::window_press, "", false},
        {Step::document_press, "page", false},
        {Step::document_press, "frame", false},
        {Step::take, "frame", false},
        {Step::take, "page", true}}},
      {"a key recorded twice by the window is still one press of the document",
       {{Step::window_press, "", false},
        {Step::window_press, "", false},
        {Step::document_press, "page", false},
        {Step::take, "page", true},
        {Step::take, "page", false}}},
      {"two presses of one document, two actions",
       {{Step::window_press, "", false},
        {Step::document_press, "frame", false},
        {Step::window_press, "", false},
        {Step::document_press, "frame", false},
        {Step::take, "frame", true},
        {Step::take, "frame", false}}},
      {"a top-level navigation spends a press of a document of the origin that asked, once",
       {{Step::window_press, "", false},
        {Step::document_press, "frame", false},
        {Step::take_for_origin, outside, true},
        {Step::take_for_origin, outside, false},
        {Step::take, "frame", false}}},
      {"a top-level navigation of another origin cannot spend the pressed page's press",
       {{Step::window_press, "", false},
        {Step::document_press, "page", false},
        {Step::take_for_origin, outside, false},
        {Step::take_for_origin, "", false},
        {Step::take_for_origin, "null", false},
        {Step::take_for_origin, ours, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserGestures gestures;
    auto now = t0;
    for (const auto& step : c.steps) {
      now += 10ms;
      const std::string doc = step.doc_or_origin;
      switch (step.kind) {
        case Step::window_press:
          gestures.pressed(now);
          break;
        case Step::document_press:
          gestures.document_pressed(doc, doc == "page" ? ours : outside, now);
          break;
        case Step::take:
          EXPECT_EQ(gestures.take(doc, now), step.expected) << doc;
          break;
        case Step::take_for_origin:
          EXPECT_EQ(gestures.take_for_origin(doc, now), step.expected) << doc;
          break;
      }
    }
  }
}

// A window press no document claimed in time does not wait for one; a document of an opaque
// origin is no one's for a navigation.
TEST(UserGestures, AnUnclaimedPressOfTheWindowExpires) {
  UserGestures gestures;
  const UserGestures::Clock::time_point t0{100s};
  gestures.pressed(t0);
  gestures.document_pressed("frame", "http://127.0.0.2:8080", t0 + UserGestures::lifetime + 1ms);
  EXPECT_FALSE(gestures.take("frame", t0 + UserGestures::lifetime + 2ms));
  gestures.pressed(t0 + 10s);
  gestures.document_pressed("sandboxed", "null", t0 + 10s);
  EXPECT_FALSE(gestures.take_for_origin("null", t0 + 10s + 1ms));
  EXPECT_TRUE(gestures.take("sandboxed", t0 + 10s + 2ms));
}

// A flood of refusals from one source is one line, then one line with the count a period later;
// another source has lines of its own.
TEST(RefusalTally, RepeatedRefusalsOfOneSourceAreOneLineWithACount) {
  RefusalTally tally;
  const RefusalTally::Clock::time_point t0{100s};
  EXPECT_EQ(tally.note("frame", t0), 1u);
  std::size_t lines = 1;
  for (int i = 1; i <= 7000; ++i) {
    if (tally.note("frame", t0 + i * 5ms) != 0) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(tally.note("other", t0 + 1s), 1u);
  EXPECT_EQ(tally.note("frame", t0 + RefusalTally::period), 7001u);
  EXPECT_EQ(tally.note("frame", t0 + RefusalTally::period + 1s), 0u);
  EXPECT_EQ(tally.note("frame", t0 + 2 * RefusalTally::period + 1s), 2u);
}

}  // namespace
}  // namespace orrery::framework
