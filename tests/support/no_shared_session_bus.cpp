// Without a session bus in the environment, GLib starts one for the X display (dbus-launch) from
// the first window's main thread. That bus outlives the program that started it, every later
// test on the display shares it, and a program's exit ends only part of it. Here the programs
// under test get an address where no bus listens instead, so each finds no bus at once; tests
// that need one start a private bus and pass its address.

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class NoSharedSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orrery-tests/session-bus", 0);
  }
};

// Google Test owns what it is given.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new NoSharedSessionBus);

}  // namespace
