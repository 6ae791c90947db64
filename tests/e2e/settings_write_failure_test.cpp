// The whole application under Xvfb with a settings file the user made read-only: a theme chosen
// in Preferences cannot be saved, the page says why, and the file is left exactly as it was.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* light_settings = R"({
  "version": 1,
  "general": {
    "theme": "light"
  }
}
)";

TEST(SettingsWriteFailure, AReadOnlySettingsFileShowsTheFailureInPreferences) {
  test::AppHost host("unsaved theme");
  const auto settings = host.home.path() / ".orrery" / "settings.json";
  fs::create_directories(settings.parent_path());
  test::write_file(settings, light_settings);
  fs::permissions(settings, fs::perms(0444));
  host.start();

  // The host opens Preferences from the menu, presses "Dark", and reports the page's save notice.
  ASSERT_TRUE(
      test::wait_until([&] { return host.report().find("page says ") != std::string::npos; }, 60s))
      << host.report() << host.log();
  const auto report = host.report();
  EXPECT_NE(report.find("page says Couldn't save settings: " + settings.string() +
                        ": the file is read-only, so it was left as it is."),
            std::string::npos)
      << report;

  EXPECT_EQ(host.settings(), light_settings);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(fs::exists(settings.parent_path() / "settings.json.tmp"));

  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(test::hang_bound), 0);
}

}  // namespace
}  // namespace orrery
