#include "platform/opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// The desktop's openers replaced by scripts in a folder that is all of PATH.
class Opener : public ::testing::Test {
 protected:
  void install(const std::string& name, const std::string& body) {
    const auto script = bin.path() / name;
    test::write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }

  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};
};

// An opener that ends with a failure is answered with what it said, or how it ended.
TEST_F(Opener, AFailedOpenerAnswersItsFailure) {
  struct Case {
    const char* name;
    const char* gio;  // nullptr: not installed
    const char* xdg_open;
    const char* answer;  // nullptr: success
  };
  const Case cases[] = {
      {"gio cannot find a program",
       "echo 'gio: file:///logs: Failed to find default application for content type "
       "‘inode/directory’' >&2\nexit 2",
       "exit 0",
       "gio: file:///logs: Failed to find default application for content type "
       "‘inode/directory’"},
      {"gio says nothing", "exit 4", "exit 0", "gio exited with status 4"},
      {"gio is killed", "kill -9 $$", "exit 0", "gio was ended by signal 9"},
      {"gio opens", "exit 0", "exit 1", nullptr},
      {"no gio, xdg-open fails", nullptr,
       "echo 'xdg-open: no method available for opening /logs' >&2\nexit 3",
       "xdg-open: no method available for opening /logs"},
      {"no gio, xdg-open opens", nullptr, "exit 0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin.path() / "gio");
    if (c.gio != nullptr) {
      install("gio", c.gio);
    }
    install("xdg-open", c.xdg_open);
    const auto opened = open_with_default_program("/logs");
    if (c.answer == nullptr) {
      EXPECT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.answer);
    }
  }
}

TEST_F(Opener, TheLinkHandlerAnswersItsFailure) {
  install("xdg-open", "echo \"xdg-open: no browser for $1\" >&2\nexit 3");
  const auto launched = launch_url_handler("https://example.org/");
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "xdg-open: no browser for https://example.org/");
}

// Some desktops' openers stay with the program they started: past the budget that is an open,
// and the opener is left running.
TEST_F(Opener, AnOpenerStillRunningAtTheBudgetCountsAsOpened) {
  const auto ran = bin.path() / "still-running";
  install("gio", "echo started > '" + ran.string() + "'\nexec /bin/sleep 3\n");
  const auto started = std::chrono::steady_clock::now();
  const auto opened = open_with_default_program("/logs", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(opened.ok()) << opened.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(test::read_file(ran), "started\n");
}

// A program the opener started keeps writing to the opener's error stream after the opener
// ended: it must not meet a closed pipe.
TEST_F(Opener, WhatTheOpenerStartedMayWriteAfterItEnded) {
  const auto alive = bin.path() / "alive";
  install("gio",
          "( /bin/sleep 0.3; echo late >&2; echo written > '" + alive.string() + "' ) &\nexit 0");
  ASSERT_TRUE(open_with_default_program("/logs").ok());
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(alive) == "written\n"; }, 5s));
}

}  // namespace
}  // namespace orrery::platform
