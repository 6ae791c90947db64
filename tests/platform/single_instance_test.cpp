#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  TempDir runtime;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = claim_single_instance("com.example.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*first));
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*first);

  std::promise<Handover> received;
  primary->listen([&received](Handover h) { received.set_value(std::move(h)); });

  // Arguments with empty strings, blanks and non-ASCII text travel unchanged.
  const Handover mine{{"prog", "orrery://open?x=1", "", "two words", "\xc3\xa9t\xc3\xa9"},
                      "/srv/w d"};
  auto second = claim_single_instance("com.example.test", mine);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto got = future.get();
  EXPECT_EQ(got.args, mine.args);
  EXPECT_EQ(got.cwd, mine.cwd);
}

TEST(SingleInstance, ChannelFolderIsPrivateAndKeyedByUser) {
  TempDir runtime;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = claim_single_instance("com.example.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  const auto dir = single_instance_dir("com.example.test");
  EXPECT_EQ(dir.filename().string(), "com.example.test-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, ReleasedClaimLetsTheNextStartRun) {
  TempDir runtime;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  {
    auto first = claim_single_instance("com.example.test", {{"prog"}, "/"});
    ASSERT_TRUE(first) << first.error();
    std::get<std::unique_ptr<PrimaryInstance>>(*first)->listen([](Handover) {});
  }
  auto again = claim_single_instance("com.example.test", {{"prog"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*again));
}

TEST(SingleInstance, RefusesAChannelFolderThatIsASymlink) {
  TempDir runtime;
  TempDir elsewhere;
  const ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  std::filesystem::create_directory_symlink(elsewhere.path(),
                                            single_instance_dir("com.example.test"));
  auto claim = claim_single_instance("com.example.test", {{"prog"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("symbolic link"), std::string::npos) << claim.error();
}

}  // namespace
}  // namespace orrery::platform
