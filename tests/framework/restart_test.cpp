// A restart that the ended event loop can no longer carry out starts the program at once.

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/headless.hpp"
#include "platform/self.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

TEST(RestartAtOnce, ARestartRequestThatCannotBeDeliveredStartsTheProgramAgain) {
  test::TempDir dir;
  // The program started again is this test binary; asked only to list its tests into a file,
  // it leaves that file behind as proof that it ran with the arguments it was given.
  const auto proof = dir.path() / "listed.json";
  const std::vector<std::string> args{platform::executable_path().string(), "--gtest_list_tests",
                                      "--gtest_filter=RestartAtOnce.*",
                                      "--gtest_output=json:" + proof.string()};
  EXPECT_EXIT(
      {
        HeadlessApp app;
        app.handle().core()->args = args;
        // As after the event loop has ended.
        app.handle().core()->close_main_calls();
        app.handle().request_restart();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::read_file(proof).find(
                   "ARestartRequestThatCannotBeDeliveredStartsTheProgramAgain") !=
               std::string::npos;
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace orrery::framework
