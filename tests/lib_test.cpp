#include "lib.hpp"

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

// The exit handler acts on the first exit request only: it holds it, stops the runtime, and asks
// again with that request's code; a later request, whatever its code, goes through untouched and
// stops nothing a second time.
TEST(ExitHandler, OnlyTheFirstRequestIsHeldAndItsOwnCodeIsAskedAgain) {
  framework::HeadlessApp app;
  auto state = std::make_shared<Guarded<SidecarState>>();
  app.handle().manage(state);
  bound_exit(state);
  framework::RunEvent first = framework::run_event::ExitRequested{.code = 3};
  handle_run_event(app.handle(), first);
  EXPECT_TRUE(std::get<framework::run_event::ExitRequested>(first).held);
  // The runtime's stop ran: no boot may spawn from now on.
  EXPECT_TRUE(state->copy().exiting);
  ASSERT_TRUE(test::wait_until([&] { return !app.exit_requests().empty(); }));
  EXPECT_EQ(app.exit_requests(), (std::vector<std::optional<std::int32_t>>{3}));

  // A stop clears the port of the runtime the window shows: a second one would clear this.
  state->with([](SidecarState& s) { s.port = 4242; });
  framework::RunEvent second = framework::run_event::ExitRequested{.code = 5};
  handle_run_event(app.handle(), second);
  EXPECT_FALSE(std::get<framework::run_event::ExitRequested>(second).held);
  EXPECT_EQ(state->copy().port, 4242);
}

}  // namespace
}  // namespace orrery
