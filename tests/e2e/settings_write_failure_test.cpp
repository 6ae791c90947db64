// The real program under Xvfb with a settings file the user made read-only: a change made in
// Preferences cannot be saved, and the page says so.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/app_under_test.hpp"
#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* main_title = "Zezud Loom";
constexpr const char* preferences_title = "Zezud Loom \u2014 Preferences";

constexpr const char* light_settings = R"({
  "version": 1,
  "general": {
    "theme": "light"
  }
}
)";

TEST(SettingsWriteFailure, AReadOnlySettingsFileShowsTheFailureInPreferences) {
  const test::TempDir home;
  const auto settings = home.path() / ".orrery" / "settings.json";
  fs::create_directories(settings.parent_path());
  test::write_file(settings, light_settings);
  fs::permissions(settings, fs::perms(0444));

  test::AppUnderTest app(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / ".config").string()}});
  ASSERT_TRUE(app.wait_for_window(main_title, 60s)) << app.process().stderr_text();

  // Preferences through its menu shortcut, as a user opens it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        test::capture("xdotool windowfocus --sync " + test::window_id(main_title) +
                      " key --clearmodifiers ctrl+comma 2>&1");
        return app.wait_for_window(preferences_title, 3s);
      },
      60s))
      << app.process().stderr_text();
  const auto preferences = test::window_id(preferences_title);
  const auto shown = test::wait_for_page_text(preferences, "Appearance", 30s);
  ASSERT_NE(shown.find("Appearance"), std::string::npos) << shown;

  // A click on the brand above the sidebar puts the keyboard at the page's start; from there past
  // the four tab entries to the segments System, Light and Dark.
  std::string text;
  ASSERT_TRUE(test::wait_until(
      [&] {
        test::capture("xdotool windowfocus --sync " + preferences + " mousemove --window " +
                      preferences + " 30 20 click 1 2>&1");
        test::capture("xdotool key --clearmodifiers --delay 80 Tab Tab Tab Tab Tab Tab Tab Return "
                      "2>&1");
        text = test::wait_for_page_text(preferences, "Couldn't save settings", 3s);
        return text.find("Couldn't save settings") != std::string::npos;
      },
      60s))
      << text << "\n"
      << test::read_file(app.log_path());
  EXPECT_NE(text.find("Couldn't save settings: " + settings.string() +
                      ": the file is read-only, so it was left as it is."),
            std::string::npos)
      << text;

  EXPECT_EQ(test::read_file(settings), light_settings);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(fs::exists(settings.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(settings.parent_path() / "settings.json.tmp"));

  app.process().signal(SIGTERM);
  EXPECT_TRUE(app.process().wait(20s).has_value());
}

}  // namespace
}  // namespace orrery
