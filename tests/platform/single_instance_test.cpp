/*
 * Tests the single-instance channel. single_instance_dir picks a private folder from the runtime,
 * state or cache folder named by the environment. claim_single_instance then either makes the
 * caller the running copy, a PrimaryInstance whose listen callback receives later handovers, or
 * hands its arguments and working folder to that copy. Each test sets the environment with
 * ScopedEnv pointing at temporary folders. The placement tests check the folder chosen, the
 * reasons better places were passed over, its mode and owner, and then that a handover works
 * through it.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* id = "com.example.test";
constexpr uid_t nobody_uid = 65534;

// The channel folder's name in an own runtime folder: the id, a dash and the effective uid, so uid
// 1000 gives the id followed by "-1000".
std::string own_name() {
  return std::string(id) + "-" + std::to_string(::geteuid());
}

// Claims the channel in `dir` twice: the first claim must become the running copy and the
// second must hand its arguments to it.
void expect_hand_over_through(const fs::path& dir) {
  // listen is started on the first claim before the second claims; the second claim's handover
  // reaches the callback, and the promise carries it back to the test.
  auto first = claim_single_instance(dir, {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*first));
  std::promise<Handover> received;
  std::get<std::unique_ptr<PrimaryInstance>>(*first)->listen(
      [&received](Handover h) { received.set_value(std::move(h)); });
  auto second = claim_single_instance(dir, {{"prog", "orrery://x"}, "/w"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto future = received.get_future();
  // Five seconds bounds the wait, so a lost handover fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"prog", "orrery://x"}));
}

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  TempDir runtime;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const auto place = single_instance_dir(id);
  ASSERT_TRUE(place) << place.error();
  auto first = claim_single_instance(place->dir, {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*first));
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*first);

  std::promise<Handover> received;
  primary->listen([&received](Handover h) { received.set_value(std::move(h)); });

  // Arguments with empty strings, blanks and non-ASCII text travel unchanged.
  const Handover mine{{"prog", "orrery://open?x=1", "", "two words", "\xc3\xa9t\xc3\xa9"},
                      "/srv/w d"};
  // The cwd here also contains a space, and both it and the arguments are compared below.
  auto second = claim_single_instance(place->dir, mine);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto got = future.get();
  EXPECT_EQ(got.args, mine.args);
  EXPECT_EQ(got.cwd, mine.cwd);
}

TEST(SingleInstance, ReleasedClaimLetsTheNextStartRun) {
  TempDir runtime;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  // The folder single_instance_dir makes in an own runtime folder, claimed directly below.
  const auto dir = runtime.path() / own_name();
  ASSERT_TRUE(single_instance_dir(id));
  {
    // The claim exists only inside this block; leaving it releases the channel, so the next claim
    // becomes the running copy again.
    auto first = claim_single_instance(dir, {{"prog"}, "/"});
    ASSERT_TRUE(first) << first.error();
    std::get<std::unique_ptr<PrimaryInstance>>(*first)->listen([](Handover) {});
  }
  auto again = claim_single_instance(dir, {{"prog"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*again));
}

// Where the channel goes on the desktops people have: the runtime folder when it is this user's
// own, else a private folder under the state folder, else under the cache folder. Every case
// ends with a working channel in a folder of mode 0700 that this user owns.
TEST(SingleInstance, TheChannelFindsAPrivateFolderWhereverTheStartIs) {
  struct Case {
    const char* name;
    // Prepares the runtime folder (or leaves XDG_RUNTIME_DIR unset) and names the expected
    // folder, given the runtime folder, the state folder and the cache folder.
    std::function<std::optional<fs::path>(const fs::path&)> runtime_env;
    std::function<fs::path(const fs::path&, const fs::path&, const fs::path&)> expected;
    const char* passed_over;  // part of the reason a better place was passed over
    bool needs_root;
  };
  // Expected for every fallback case: a folder under the state folder.
  const auto under_state = [](const fs::path&, const fs::path& state, const fs::path&) {
    return state / "orrery" / "single-instance";
  };
  // 200 characters make the runtime path too long for a Unix socket address, limited to 108 bytes
  // on Linux.
  const std::string long_name(200, 'x');
  const Case cases[] = {
      {"own runtime folder", [](const fs::path& rt) { return rt; },
       [](const fs::path& rt, const fs::path&, const fs::path&) { return rt / own_name(); },
       nullptr, false},
      {"no runtime folder, long TMPDIR", [](const fs::path&) { return std::nullopt; }, under_state,
       nullptr, false},
      {"runtime folder of another user (after su)",
       [](const fs::path& rt) {
         // EXPECT rather than ASSERT: ASSERT cannot be used in a lambda that returns a value.
         EXPECT_EQ(::chown(rt.c_str(), nobody_uid, nobody_uid), 0);
         return rt;
       },
       under_state, "belongs to another user", true},
      {"runtime folder others may write into",
       [](const fs::path& rt) {
         EXPECT_EQ(::chmod(rt.c_str(), 0777), 0);
         return rt;
       },
       under_state, "others may write into it", false},
      {"channel folder made first by another user",
       [](const fs::path& rt) {
         fs::create_directory(rt / own_name());
         EXPECT_EQ(::chown((rt / own_name()).c_str(), nobody_uid, nobody_uid), 0);
         return rt;
       },
       under_state, "belongs to another user", true},
      {"channel folder is a symbolic link",
       [](const fs::path& rt) {
         // A link at the channel's name is passed over as a symbolic link, whatever it points to.
         fs::create_directory_symlink("/tmp", rt / own_name());
         return rt;
       },
       under_state, "symbolic link", false},
      {"runtime path too long for a socket",
       [&long_name](const fs::path& rt) {
         fs::create_directories(rt / long_name);
         return rt / long_name;
       },
       under_state, "socket path too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root-only cases are skipped, not failed, for an ordinary user.
    if (c.needs_root && ::geteuid() != 0) {
      continue;  // Only root can give a folder to another user.
    }
    TempDir runtime;
    TempDir home;
    const auto state = home.path() / "state";
    const auto cache = home.path() / "cache";
    // TMPDIR is 150 characters long in every case, and the expected folders never lie under it.
    const ScopedEnv tmp("TMPDIR", (home.path() / std::string(150, 't')).string());
    const ScopedEnv home_env("HOME", home.path().string());
    const ScopedEnv state_env("XDG_STATE_HOME", state.string());
    const ScopedEnv cache_env("XDG_CACHE_HOME", cache.string());
    // Returning nullopt makes the ScopedEnv below unset XDG_RUNTIME_DIR.
    const auto runtime_dir = c.runtime_env(runtime.path());
    const ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                                runtime_dir ? std::optional(runtime_dir->string()) : std::nullopt);

    const auto place = single_instance_dir(id);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->dir, c.expected(runtime.path(), state, cache));
    if (c.passed_over != nullptr) {
      // Exactly one reason: only the runtime place was passed over before the state folder worked.
      ASSERT_EQ(place->passed_over.size(), 1u);
      EXPECT_NE(place->passed_over[0].find(c.passed_over), std::string::npos)
          << place->passed_over[0];
    } else {
      EXPECT_TRUE(place->passed_over.empty());
    }
    struct stat st {};
    ASSERT_EQ(::lstat(place->dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Masked with 0777, so only the permission bits must be 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    expect_hand_over_through(place->dir);
    // A folder given to another user is left as it was.
    (void)::chown(runtime.path().c_str(), ::geteuid(), ::getegid());
  }
}

TEST(SingleInstance, ALongStateFolderFallsBackToTheCacheFolder) {
  TempDir home;
  // A state folder name of 120 characters makes the path under it too long for the socket.
  const auto state = home.path() / std::string(120, 's');
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedEnv state_env("XDG_STATE_HOME", state.string());
  const ScopedEnv cache_env("XDG_CACHE_HOME", (home.path() / "cache").string());
  const auto place = single_instance_dir(id);
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(place->dir, home.path() / "cache" / "orrery" / "single-instance");
  ASSERT_EQ(place->passed_over.size(), 1u);
  EXPECT_NE(place->passed_over[0].find("socket path too long"), std::string::npos);
  // Nothing was made where the socket could not have been.
  EXPECT_FALSE(fs::exists(state));
}

TEST(SingleInstance, WithoutAnyUsableFolderEveryReasonIsGiven) {
  TempDir base;
  const auto file = base.path() / "a-file";
  test::write_file(file, "");
  // Each variable points at or under a regular file, so every place fails and the error must name
  // all three.
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", file.string());
  const ScopedEnv state_env("XDG_STATE_HOME", (file / "state").string());
  const ScopedEnv cache_env("XDG_CACHE_HOME", (file / "cache").string());
  const auto place = single_instance_dir(id);
  ASSERT_FALSE(place);
  EXPECT_NE(place.error().find(file.string() + ": it is not a folder"), std::string::npos)
      << place.error();
  EXPECT_NE(place.error().find((file / "state").string()), std::string::npos) << place.error();
  EXPECT_NE(place.error().find((file / "cache").string()), std::string::npos) << place.error();
}

}  // namespace
}  // namespace orrery::platform
