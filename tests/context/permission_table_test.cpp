// The whole grant table, written out here from the rules of who may call what rather than from
// the code's lists: every command key in every kind of window from every kind of origin. A grant
// that widens (a new key, window or origin) fails here until this table says so too.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "context/permissions.hpp"

namespace orrery::context {
namespace {

using Keys = std::set<std::string>;

// The shell's own commands, granted to the embedded pages of "main" and "preferences".
const Keys app_commands = {
    "get_server_port",
    "get_loom_token",
    "restart_server",
    "open_logs_folder",
    "quit",
    "open_external_url",
    "get_settings",
    "set_setting",
    "reset_settings",
    "reveal_settings_file",
    "check_for_updates",
    "download_and_install_update",
    "cancel_update",
    "restart_app",
    "open_preferences",
    "get_app_metadata",
    "set_autostart",
    "pick_default_project_folder",
    "get_detected_instance",
    "lifecycle_use_existing",
    "lifecycle_stop_existing",
    "lifecycle_run_alongside",
    "list_loom_instances",
    "switch_to_loom_instance",
    "stop_loom_instance",
    "start_github_device_flow",
    "poll_github_device_flow",
    "get_signed_in_user",
    "sign_out",
    "refresh_user_identity",
    "get_repo_info",
    "quota_get",
    "quota_force_sync",
    "quota_can_create_skill",
    "quota_report_count",
    // Dispatched but in no permission of their own: granted where the main page reads the
    // account, the embedded pages of "main" and "preferences".
    "account_get_user_summary",
    "account_get_platform_url",
};

// The framework's and plugins' commands of those same pages, by facility: events, dialogs,
// notifications, the opener, deep links, the updater, start at login.
const Keys framework_commands = {
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    "dialog.message",
    "dialog.open",
    "dialog.save",
    "notification.is_permission_granted",
    "notification.request_permission",
    "notification.notify",
    "shell.open",
    "deep_link.get_current",
    "updater.check",
    "updater.download",
    "updater.download_and_install",
    "updater.install",
    "autostart.enable",
    "autostart.disable",
    "autostart.is_enabled",
};

// What the runtime's pages in "main" may call (and, locally, "main" too): the seven
// update-related commands, the events and the updater plugin.
const Keys remote_commands = {
    "check_for_updates", "download_and_install_update",
    "cancel_update",     "restart_app",
    "get_app_metadata",  "get_settings",
    "open_preferences",  "event.emit",
    "event.emit_to",     "event.listen",
    "event.unlisten",    "updater.check",
    "updater.download",  "updater.download_and_install",
    "updater.install",
};

const Keys lifecycle_commands = {
    "get_detected_instance",
    "lifecycle_use_existing",
    "lifecycle_stop_existing",
    "lifecycle_run_alongside",
    "set_setting",
    "quit",
    "event.listen",
    "event.unlisten",
};

const Keys instances_commands = {
    "list_loom_instances", "switch_to_loom_instance", "stop_loom_instance",
    "event.listen",        "event.unlisten",
};

// Names no grant holds: unknown, wrongly cased or padded, patterns.
const Keys unknown_commands = {
    "",  "no_such_command", "Get_settings", "get_settings ", " quit",        "event.*",
    "*", "event",           "updater",      "core.invoke",   "window.close", "shell.execute",
};

enum class Window { main, preferences, lifecycle, instances, other };
enum class Origin { local, runtime, another, none };

struct WindowKind {
  Window kind;
  std::vector<std::string> labels;
};

struct OriginKind {
  Origin kind;
  std::vector<std::string> urls;
};

const std::vector<WindowKind> windows = {
    {Window::main, {"main"}},
    {Window::preferences, {"preferences"}},
    {Window::lifecycle, {"lifecycle"}},
    {Window::instances, {"loom_instances"}},
    {Window::other, {"other", "Main", "main ", "preferences2", "loom_instances_2", "*", ""}},
};

// The runtime's pages as the shell shows them: its own loopback origin with the port it
// announced, under any path.
constexpr const char* runtime_port = "43123";

const std::vector<OriginKind> origins = {
    {Origin::local,
     {"loom://localhost/index.html", "loom://localhost/preferences.html#updates",
      "loom://localhost/lifecycle.html", "loom://localhost/lifecycle.html?mode=instances"}},
    {Origin::runtime,
     {std::string("http://127.0.0.1:") + runtime_port + "/",
      std::string("http://localhost:") + runtime_port + "/skills?x=1#top"}},
    {Origin::another,
     {"https://127.0.0.1:43123/", "http://[::1]:43123/", "http://127.0.0.2:43123/",
      "http://example.com/", "http://localhost.example.com/", "http://user@127.0.0.1:43123/",
      "loom://evil/index.html", "file:///home/user/index.html"}},
    {Origin::none, {"", "about:blank", "data:text/html,<p>failed</p>"}},
};

bool in(const Keys& keys, const std::string& key) {
  return keys.contains(key);
}

// The rule: local pages by their window's grant, the runtime's pages in "main" only, nothing
// for any other origin or window.
bool expected(const std::string& key, Window window, Origin origin) {
  switch (origin) {
    case Origin::local:
      switch (window) {
        case Window::main:
          return in(app_commands, key) || in(framework_commands, key) || in(remote_commands, key);
        case Window::preferences:
          return in(app_commands, key) || in(framework_commands, key);
        case Window::lifecycle:
          return in(lifecycle_commands, key);
        case Window::instances:
          return in(instances_commands, key);
        case Window::other:
          return false;
      }
      return false;
    case Origin::runtime:
      return window == Window::main && in(remote_commands, key);
    case Origin::another:
    case Origin::none:
      return false;
  }
  return false;
}

TEST(PermissionTable, EveryKeyWindowAndOriginAsTheRulesSay) {
  Keys keys;
  for (const auto* list : {&app_commands, &framework_commands, &remote_commands,
                           &lifecycle_commands, &instances_commands, &unknown_commands}) {
    keys.insert(list->begin(), list->end());
  }
  // Whatever the code grants is judged here too, so a key granted there and not here fails.
  for (const auto key : granted_command_keys()) {
    keys.emplace(key);
  }

  std::vector<std::string> wrong;
  int checked = 0;
  for (const auto& key : keys) {
    for (const auto& window : windows) {
      for (const auto& label : window.labels) {
        for (const auto& origin : origins) {
          for (const auto& url : origin.urls) {
            const bool want = expected(key, window.kind, origin.kind);
            ++checked;
            if (command_allowed(key, label, url) != want) {
              wrong.push_back("\"" + key + "\" in \"" + label + "\" at \"" + url + "\": " +
                              (want ? "refused, should be allowed" : "allowed, should be refused"));
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " decisions differ:\n"
                             << [&] {
                                  std::string text;
                                  for (const auto& line : wrong) {
                                    text += line + "\n";
                                  }
                                  return text;
                                }();
}

// The code's list of granted keys is exactly the keys these rules grant somewhere.
TEST(PermissionTable, GrantedKeysAreExactlyThoseTheRulesGrant) {
  Keys granted;
  for (const auto key : granted_command_keys()) {
    granted.emplace(key);
  }
  Keys want;
  for (const auto* list : {&app_commands, &framework_commands, &remote_commands,
                           &lifecycle_commands, &instances_commands}) {
    want.insert(list->begin(), list->end());
  }
  EXPECT_EQ(granted, want);
}

}  // namespace
}  // namespace orrery::context
