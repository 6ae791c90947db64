// The page commands of the start-at-login and dialog plugins: what they do with real files, and
// which arguments they refuse before any dialog is shown.

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/headless.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/dialog_commands.hpp"
#include "framework/plugins/shell.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

using json = nlohmann::json;

HeadlessApp::Reply call(HeadlessApp& app, const std::string& command, const json& args = {}) {
  const auto before = app.replies().size();
  app.call(command, args.is_null() ? json::object() : args, "preferences", before + 1);
  EXPECT_TRUE(app.wait_for_replies(before + 1)) << command;
  return app.replies().back();
}

TEST(AutostartCommands, EnableQueryAndDisableTheLoginEntry) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  AppConfig app_config;
  app_config.identifier = "com.quellcraft.desktop.plugin-test";
  app_config.package.product_name = "Zezud Loom";
  HeadlessApp app(app_config);
  ASSERT_TRUE(app.add_plugin(plugins::autostart({"--minimized"})));
  const auto entry = config.path() / "autostart" / "com.quellcraft.desktop.plugin-test.desktop";

  EXPECT_EQ(call(app, "autostart.is_enabled").payload, false);
  const auto enabled = call(app, "autostart.enable");
  EXPECT_TRUE(enabled.ok) << enabled.payload.dump();
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(test::read_file(entry).find("--minimized"), std::string::npos);
  EXPECT_EQ(call(app, "autostart.is_enabled").payload, true);
  EXPECT_TRUE(call(app, "autostart.disable").ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call(app, "autostart.is_enabled").payload, false);
}

// A link the desktop's opener could not open is answered with the opener's failure.
TEST(ShellCommands, OpenAnswersTheOpenersFailure) {
  test::TempDir bin;
  test::write_file(bin.path() / "gio", "#!/bin/sh\necho \"gio: no handler for $3\" >&2\nexit 2\n");
  std::filesystem::permissions(bin.path() / "gio", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  HeadlessApp app;
  ASSERT_TRUE(app.add_plugin(plugins::shell()));
  const auto opened = call(app, "shell.open", {{"path", "https://example.org/a"}});
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.payload, "gio: no handler for https://example.org/a");
}

TEST(AutostartCommands, ASystemErrorIsTheReply) {
  test::TempDir config;
  // A file where the autostart folder belongs: the entry cannot be written.
  test::write_file(config.path() / "autostart", "");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  AppConfig app_config;
  app_config.identifier = "com.quellcraft.desktop.plugin-test";
  HeadlessApp app(app_config);
  ASSERT_TRUE(app.add_plugin(plugins::autostart({"--minimized"})));
  const auto enabled = call(app, "autostart.enable");
  EXPECT_FALSE(enabled.ok);
  ASSERT_TRUE(enabled.payload.is_string());
  EXPECT_NE(enabled.payload.get<std::string>().find("autostart"), std::string::npos);
}

TEST(DialogCommands, ReadTheirOptions) {
  const auto open = plugins::read_file_dialog_options(json::parse(R"({
      "directory": true, "multiple": true, "title": "Open project folder",
      "defaultPath": "/home/a b", "filters": [{"name": "Skills", "extensions": ["md", "txt"]}]})"));
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(open->directory);
  EXPECT_TRUE(open->multiple);
  EXPECT_EQ(open->title, "Open project folder");
  EXPECT_EQ(open->default_path, "/home/a b");
  EXPECT_EQ(open->wildcard, "Skills (*.md;*.txt)|*.md;*.txt");

  const auto plain = plugins::read_file_dialog_options(json::object());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->directory);
  EXPECT_FALSE(plain->multiple);
  EXPECT_EQ(plain->wildcard, "");

  const auto ask = plugins::read_message_dialog_options(
      json::parse(R"({"message": "Delete?", "title": "Zezud", "kind": "warning",
                      "buttons": "yes_no"})"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->message, "Delete?");
  EXPECT_EQ(ask->kind, plugins::MessageDialogOptions::Kind::warning);
  EXPECT_EQ(ask->buttons, plugins::MessageDialogOptions::Buttons::yes_no);
}

// Refused before the main thread is asked for a dialog; the headless run has none to show.
TEST(DialogCommands, RefuseMalformedOptionsWithoutShowingAnything) {
  HeadlessApp app;
  ASSERT_TRUE(app.add_plugin(plugins::dialogs()));
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const auto& c : {
           Case{"dialog.open", R"([])", "invalid dialog options: expected an object"},
           Case{"dialog.open", R"({"directory": "yes"})",
                "invalid dialog options: directory must be true or false"},
           Case{"dialog.open", R"({"title": 5})", "invalid dialog options: title must be text"},
           Case{"dialog.save", R"({"defaultPath": ["a"]})",
                "invalid dialog options: defaultPath must be text"},
           Case{"dialog.save", R"({"filters": [{"name": "x", "extensions": ["a|b"]}]})",
                "invalid dialog options: bad filter extension"},
           Case{"dialog.save", R"({"filters": {"name": "x"}})",
                "invalid dialog options: filters must be a list"},
           Case{"dialog.message", R"({})", "invalid dialog options: message must be text"},
           Case{"dialog.message", R"({"message": "m", "kind": "fatal"})",
                "invalid dialog options: kind must be info, warning or error"},
           Case{"dialog.message", R"({"message": "m", "buttons": "maybe"})",
                "invalid dialog options: buttons must be ok, ok_cancel or yes_no"},
       }) {
    const auto reply = call(app, c.command, json::parse(c.args));
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.payload, c.error) << c.command << " " << c.args;
  }
}

}  // namespace
}  // namespace orrery::framework
