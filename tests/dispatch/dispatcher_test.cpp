#include "dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework/headless.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/tasks.hpp"
#include "preferences/settings.hpp"
#include "preferences/settings_store.hpp"
#include "sidecar/sidecar_state.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using framework::HeadlessApp;
using json = nlohmann::json;

TEST(CommandMatch, EveryNameOfTheTableMatchesItself) {
  const std::vector<std::pair<std::string, Command>> table = {
      {"quit", Command::quit},
      {"get_app_metadata", Command::get_app_metadata},
      {"open_external_url", Command::open_external_url},
      {"open_logs_folder", Command::open_logs_folder},
      {"reveal_settings_file", Command::reveal_settings_file},
      {"get_server_port", Command::get_server_port},
      {"get_loom_token", Command::get_loom_token},
      {"get_detected_instance", Command::get_detected_instance},
      {"get_signed_in_user", Command::get_signed_in_user},
      {"cancel_update", Command::cancel_update},
      {"account_get_user_summary", Command::account_get_user_summary},
      {"account_get_platform_url", Command::account_get_platform_url},
      {"get_settings", Command::get_settings},
      {"set_setting", Command::set_setting},
      {"reset_settings", Command::reset_settings},
      {"set_autostart", Command::set_autostart},
      {"pick_default_project_folder", Command::pick_default_project_folder},
      {"open_preferences", Command::open_preferences},
      {"check_for_updates", Command::check_for_updates},
      {"download_and_install_update", Command::download_and_install_update},
      {"restart_app", Command::restart_app},
      {"restart_server", Command::restart_server},
      {"list_loom_instances", Command::list_loom_instances},
      {"switch_to_loom_instance", Command::switch_to_loom_instance},
      {"stop_loom_instance", Command::stop_loom_instance},
      {"lifecycle_use_existing", Command::lifecycle_use_existing},
      {"lifecycle_stop_existing", Command::lifecycle_stop_existing},
      {"lifecycle_run_alongside", Command::lifecycle_run_alongside},
      {"start_github_device_flow", Command::start_github_device_flow},
      {"poll_github_device_flow", Command::poll_github_device_flow},
      {"sign_out", Command::sign_out},
      {"refresh_user_identity", Command::refresh_user_identity},
      {"get_repo_info", Command::get_repo_info},
      {"quota_get", Command::quota_get},
      {"quota_force_sync", Command::quota_force_sync},
      {"quota_can_create_skill", Command::quota_can_create_skill},
      {"quota_report_count", Command::quota_report_count},
  };
  ASSERT_EQ(table.size(), 37u);
  std::set<Command> seen;
  for (const auto& [name, command] : table) {
    EXPECT_EQ(match_command(name), command) << name;
    seen.insert(command);
  }
  EXPECT_EQ(seen.size(), 37u);
}

TEST(CommandMatch, NoFoldingTrimmingOrPrefixes) {
  for (const char* name : {"Quit", "quit ", " quit", "qui", "quitt", "", "get_settings\n",
                           "GET_SETTINGS", "get-settings", "restart_ap"}) {
    EXPECT_FALSE(match_command(name).has_value()) << '"' << name << '"';
  }
}

struct ArgCase {
  const char* command;
  json args;
  const char* expected_error;
};

class DispatcherArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(DispatcherArguments, RefusedWithTheExactText) {
  const auto& c = GetParam();
  HeadlessApp app;
  auto request = app.request(c.command, c.args);
  ASSERT_TRUE(invoke_dispatcher(request));
  ASSERT_TRUE(app.wait_for_replies(1));
  const auto replies = app.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].payload, c.expected_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherArguments,
    ::testing::Values(
        ArgCase{"open_external_url", json::object(),
                "command open_external_url missing required key url"},
        ArgCase{"open_external_url", json{{"url", 5}},
                "invalid args `url` for command `open_external_url`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"open_external_url", json{{"url", nullptr}},
                "invalid args `url` for command `open_external_url`: invalid type: null, "
                "expected a string"},
        ArgCase{"open_external_url", json{{"url", "http://example.com"}},
                "refused non-https URL: http://example.com"},
        ArgCase{"open_external_url", json{{"url", "HTTPS://example.com"}},
                "refused non-https URL: HTTPS://example.com"},
        ArgCase{"open_external_url", json{{"url", "https:/"}}, "refused non-https URL: https:/"},
        ArgCase{"open_preferences", json{{"tab", 5}},
                "invalid args `tab` for command `open_preferences`: invalid type: integer `5`, "
                "expected a string"},
        // Without a window system the window cannot be built: the body was reached.
        ArgCase{"open_preferences", json::object(), "WindowBuilder(preferences): no window system"},
        ArgCase{"open_preferences", json{{"tab", nullptr}},
                "WindowBuilder(preferences): no window system"},
        ArgCase{"get_server_port", json::object(),
                "state `state` is not managed for command `get_server_port`"}));

TEST(Dispatcher, ReadsTheRuntimeRecord) {
  HeadlessApp app;
  auto state = std::make_shared<Guarded<SidecarState>>();
  app.handle().manage(state);
  auto first = app.request("get_server_port", json::object(), "main", 1);
  auto second = app.request("get_loom_token", json::object(), "main", 2);
  ASSERT_TRUE(invoke_dispatcher(first));
  ASSERT_TRUE(invoke_dispatcher(second));
  state->with([](SidecarState& s) {
    // Our own runtime's record: the token belongs to the port the window shows.
    s.port = 43123;
    s.child_port = 43123;
    s.token = "t\"ok";
  });
  auto third = app.request("get_server_port", json::object(), "main", 3);
  auto fourth = app.request("get_loom_token", json::object(), "main", 4);
  ASSERT_TRUE(invoke_dispatcher(third));
  ASSERT_TRUE(invoke_dispatcher(fourth));
  ASSERT_TRUE(app.wait_for_replies(4));
  const auto replies = app.replies();
  EXPECT_EQ(replies[0].payload, nullptr);
  EXPECT_EQ(replies[1].payload, nullptr);
  EXPECT_EQ(replies[2].payload, 43123);
  EXPECT_EQ(replies[3].payload, "t\"ok");
}

// The build and the commit are not stamped into the program: the answer carries them empty, and
// nothing else.
TEST(Dispatcher, AppMetadataAnswersEmptyBuildAndCommit) {
  HeadlessApp app;
  auto request = app.request("get_app_metadata", json::object());
  ASSERT_TRUE(invoke_dispatcher(request));
  ASSERT_TRUE(app.wait_for_replies(1));
  EXPECT_EQ(app.replies()[0].payload.dump(), R"({"version":"1.0.68","build":"","commit":""})");
}

// Every command that hands something to the desktop's opener answers the opener's failure.
TEST(Dispatcher, FailedOpenersAnswerTheirFailure) {
  test::TempDir home;
  test::TempDir logs;
  test::TempDir bin;
  const test::ScopedEnv home_env("HOME", home.path().string());
  const test::ScopedEnv logs_env("LOCALAPPDATA", logs.path().string());
  const test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  for (const char* name : {"gio", "xdg-open"}) {
    test::write_file(bin.path() / name,
                     std::string("#!/bin/sh\necho \"") + name + ": cannot open $*\" >&2\nexit 2\n");
    std::filesystem::permissions(bin.path() / name, std::filesystem::perms::owner_all);
  }
  const auto log_dir = logs.path() / "Orrery" / "Logs";
  const auto settings_dir = home.path() / ".orrery";
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {"open_logs_folder", json::object(),
       "failed to open log dir " + log_dir.string() + ": gio: cannot open open -- " +
           log_dir.string()},
      {"reveal_settings_file", json::object(),
       "could not reveal " + settings_dir.string() + ": gio: cannot open open -- " +
           settings_dir.string()},
      {"open_external_url", json{{"url", "https://example.org/x"}},
       "could not open https://example.org/x: system open failed: xdg-open: cannot open "
       "https://example.org/x; shell open failed: gio: cannot open open -- https://example.org/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    HeadlessApp app;
    auto request = app.request(c.command, c.args);
    ASSERT_TRUE(invoke_dispatcher(request));
    ASSERT_TRUE(app.wait_for_replies(1, std::chrono::seconds(20)));
    EXPECT_FALSE(app.replies()[0].ok);
    EXPECT_EQ(app.replies()[0].payload, c.answer);
  }
}

TEST(Dispatcher, QuitAsksForExitCodeZero) {
  HeadlessApp app;
  auto request = app.request("quit", json{{"ignored", true}});
  ASSERT_TRUE(invoke_dispatcher(request));
  ASSERT_TRUE(app.wait_for_replies(1));
  EXPECT_EQ(app.replies()[0].payload, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return !app.exit_requests().empty(); }));
  EXPECT_EQ(app.exit_requests()[0], 0);
}

TEST(Dispatcher, UnknownNamesAreNotMatched) {
  HeadlessApp app;
  auto request = app.request("no_such_command", json::object());
  EXPECT_FALSE(invoke_dispatcher(request));
}

TEST(Dispatcher, OneReplyPerRequestUnderConcurrentTasks) {
  HeadlessApp app;
  constexpr std::uint64_t count = 64;
  for (std::uint64_t id = 1; id <= count; ++id) {
    auto request = app.request("open_preferences",
                               id % 2 ? json{{"tab", "updates"}} : json{{"tab", 7}}, "main", id);
    ASSERT_TRUE(invoke_dispatcher(request));
  }
  ASSERT_TRUE(app.wait_for_replies(count));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto replies = app.replies();
  ASSERT_EQ(replies.size(), count);
  std::set<std::uint64_t> ids;
  for (const auto& reply : replies) {
    ids.insert(reply.id);
    EXPECT_FALSE(reply.ok);
    const auto text = reply.payload.get<std::string>();
    if (reply.id % 2) {
      EXPECT_EQ(text, "WindowBuilder(preferences): no window system");
    } else {
      EXPECT_NE(text.find("invalid args `tab`"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(ids.size(), count);
}

}  // namespace
}  // namespace orrery

namespace orrery {
namespace {

TEST(DispatcherSettings, SetThenGetThroughTheStoreAndFlushToTheFile) {
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  framework::HeadlessApp app;
  auto store = preferences::open_settings_store(framework::tasks().executor());
  app.handle().manage(store);

  auto set = app.request(
      "set_setting", json{{"key", "loom.lifecycleDefault"}, {"value", "use-existing"}}, "main", 1);
  ASSERT_TRUE(invoke_dispatcher(set));
  ASSERT_TRUE(app.wait_for_replies(1));
  auto get = app.request("get_settings", json::object(), "main", 2);
  ASSERT_TRUE(invoke_dispatcher(get));
  ASSERT_TRUE(app.wait_for_replies(2));
  const auto replies = app.replies();
  ASSERT_TRUE(replies[0].ok) << replies[0].payload.dump();
  ASSERT_TRUE(replies[1].ok) << replies[1].payload.dump();
  EXPECT_EQ(replies[1].payload["loom"]["lifecycleDefault"], "use-existing");

  ASSERT_TRUE(store->flush_blocking());
  EXPECT_NE(
      test::read_file(preferences::settings_path()).find(R"("lifecycleDefault": "use-existing")"),
      std::string::npos);
}

TEST(DispatcherSettings, RefusedArgumentsChangeNothing) {
  test::TempDir home;
  const test::ScopedEnv env("HOME", home.path().string());
  framework::HeadlessApp app;
  auto store = preferences::open_settings_store(framework::tasks().executor());
  app.handle().manage(store);
  const std::pair<json, std::string> cases[] = {
      {json{{"key", "loom.lifecycleDefault"}}, "command set_setting missing required key value"},
      {json{{"value", true}}, "command set_setting missing required key key"},
      {json{{"key", 3}, {"value", true}},
       "invalid args `key` for command `set_setting`: invalid type: integer `3`, expected a "
       "string"},
  };
  std::uint64_t id = 0;
  for (const auto& [args, expected] : cases) {
    auto request = app.request("set_setting", args, "main", ++id);
    ASSERT_TRUE(invoke_dispatcher(request));
    ASSERT_TRUE(app.wait_for_replies(id));
    const auto reply = app.replies().back();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, expected);
  }
  EXPECT_EQ(store->generation(), 0u);
  auto autostart = app.request("set_autostart", json{{"enabled", true}}, "main", ++id);
  ASSERT_TRUE(invoke_dispatcher(autostart));
  ASSERT_TRUE(app.wait_for_replies(id));
  EXPECT_EQ(app.replies().back().payload,
            "state `autostart` is not managed for command `set_autostart`");
}

// A start at login the system refuses (the autostart folder is a file) is answered with the
// system's text, and the setting stays off.
TEST(DispatcherSettings, ARefusedStartAtLoginAnswersTheSystemsText) {
  test::TempDir home;
  test::TempDir config;
  const test::ScopedEnv env("HOME", home.path().string());
  const test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  test::write_file(config.path() / "autostart", "");
  framework::HeadlessApp app;
  auto store = preferences::open_settings_store(framework::tasks().executor());
  app.handle().manage(store);
  app.handle().manage(std::make_shared<framework::plugins::Autostart>(platform::AutostartEntry{
      .identifier = "com.quellcraft.desktop",
      .name = "Zezud Loom",
      .executable = "/opt/zl/orrery-desktop",
      .args = {"--minimized"},
  }));

  auto request = app.request("set_autostart", json{{"enabled", true}});
  ASSERT_TRUE(invoke_dispatcher(request));
  ASSERT_TRUE(app.wait_for_replies(1));
  const auto reply = app.replies()[0];
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload,
            "cannot write " +
                (config.path() / "autostart" / "com.quellcraft.desktop.desktop").string() +
                ": Not a directory");
  EXPECT_FALSE(framework::tasks().block_on(store->snapshot()).general.launch_at_login);
}

}  // namespace
}  // namespace orrery
