#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orrery::context {
namespace {

constexpr const char* prefs_page = "loom://localhost/preferences.html";
constexpr const char* lifecycle_page = "loom://localhost/lifecycle.html";
constexpr const char* instances_page = "loom://localhost/lifecycle.html?mode=instances";
constexpr const char* main_page = "loom://localhost/index.html";
constexpr const char* runtime_page = "http://127.0.0.1:43123/skills?x=1#top";

struct Case {
  const char* command;
  const char* window;
  const char* url;
  bool allowed;
};

class Grants : public ::testing::TestWithParam<Case> {};

TEST_P(Grants, DecideByCommandWindowAndOrigin) {
  const auto& c = GetParam();
  EXPECT_EQ(command_allowed(c.command, c.window, c.url), c.allowed)
      << c.command << " in " << c.window << " at " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Grants,
    ::testing::Values(
        // Local pages of "main" and "preferences" get the shell's commands.
        Case{"reset_settings", "preferences", prefs_page, true},
        Case{"get_loom_token", "main", main_page, true},
        Case{"quota_report_count", "preferences", prefs_page, true},
        Case{"event.emit", "preferences", prefs_page, true},
        Case{"dialog.open", "main", main_page, true},
        Case{"account_get_user_summary", "main", main_page, true},
        Case{"account_get_platform_url", "preferences", prefs_page, true},
        // The runtime's page in "main": the seven update commands, updater and events only.
        Case{"reset_settings", "main", runtime_page, false},
        Case{"get_settings", "main", runtime_page, true},
        Case{"get_app_metadata", "main", runtime_page, true},
        Case{"check_for_updates", "main", runtime_page, true},
        Case{"download_and_install_update", "main", runtime_page, true},
        Case{"cancel_update", "main", runtime_page, true},
        Case{"restart_app", "main", runtime_page, true},
        Case{"open_preferences", "main", runtime_page, true},
        Case{"event.listen", "main", runtime_page, true},
        Case{"event.emit", "main", "http://localhost:5173/", true},
        Case{"updater.install", "main", "http://localhost/", true},
        Case{"get_loom_token", "main", runtime_page, false},
        Case{"quota_get", "main", runtime_page, false},
        Case{"open_external_url", "main", runtime_page, false},
        Case{"dialog.open", "main", runtime_page, false},
        Case{"account_get_user_summary", "main", runtime_page, false},
        Case{"account_get_platform_url", "main", "http://localhost:1/", false},
        // Other loopback forms, https and other windows are refused everything.
        Case{"get_settings", "main", "https://127.0.0.1:43123/", false},
        Case{"get_settings", "main", "http://[::1]:43123/", false},
        Case{"get_settings", "main", "http://127.0.0.2:43123/", false},
        Case{"get_settings", "main", "http://localhost.example.com/", false},
        Case{"get_settings", "main", "http://user@127.0.0.1:80/", false},
        Case{"get_settings", "preferences", runtime_page, false},
        Case{"event.listen", "lifecycle", runtime_page, false},
        // The lifecycle and instances windows have their own short lists.
        Case{"quit", "lifecycle", lifecycle_page, true},
        Case{"set_setting", "lifecycle", lifecycle_page, true},
        Case{"lifecycle_use_existing", "lifecycle", lifecycle_page, true},
        Case{"event.listen", "lifecycle", lifecycle_page, true},
        Case{"get_settings", "lifecycle", lifecycle_page, false},
        Case{"event.emit", "lifecycle", lifecycle_page, false},
        Case{"stop_loom_instance", "loom_instances", instances_page, true},
        Case{"get_detected_instance", "loom_instances", instances_page, false},
        Case{"event.emit", "loom_instances", instances_page, false},
        // Unknown names, case and blanks matter; blank and data pages may call nothing.
        Case{"no_such_command", "preferences", prefs_page, false},
        Case{"Get_settings", "preferences", prefs_page, false},
        Case{"get_settings ", "preferences", prefs_page, false},
        Case{"get_settings", "main", "about:blank", false},
        Case{"get_app_metadata", "main", "data:text/html,<p>failed</p>", false},
        Case{"quit", "main", "loom://evil/index.html", false}));

TEST(PageOrigin, Classification) {
  EXPECT_EQ(classify_page_url("loom://localhost/lifecycle.html"), PageOrigin::Local);
  EXPECT_EQ(classify_page_url("loom://localhost"), PageOrigin::Local);
  EXPECT_EQ(classify_page_url("loom://localhostx/"), PageOrigin::None);
  EXPECT_EQ(classify_page_url("http://127.0.0.1:1/"), PageOrigin::Loopback127);
  EXPECT_EQ(classify_page_url("HTTP://LOCALHOST:80"), PageOrigin::Localhost);
  EXPECT_EQ(classify_page_url("http://localhost:8a/"), PageOrigin::None);
  EXPECT_EQ(classify_page_url(""), PageOrigin::None);
}

TEST(GrantedOrigins, OnlyTheMainWindowTakesTheRuntimesLoopbackPages) {
  using Origins = std::vector<std::string>;
  EXPECT_EQ(granted_origins("main"),
            (Origins{"loom://localhost", "http://127.0.0.1", "http://localhost"}));
  for (const char* window : {"preferences", "lifecycle", "loom_instances"}) {
    EXPECT_EQ(granted_origins(window), Origins{"loom://localhost"}) << window;
  }
  EXPECT_TRUE(granted_origins("some_other_window").empty());
}

}  // namespace
}  // namespace orrery::context
