// Every command key that the permission tables grant has a body: the framework, a plugin or
// the shell's dispatcher serves it, and none answers "not found". The plugins are the ones the
// program registers, in its order.

#include <gtest/gtest.h>

#include <map>

#include "context/config.hpp"
#include "context/permissions.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/headless.hpp"
#include "framework/plugins/dialog.hpp"
#include "lib.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The folder picker is not what this test is about, and a headless run has no dialogs: it
// answers no folder at once.
class NoDialogs final : public framework::plugins::Dialogs {
 public:
  void pick_folder(FolderChosen done) override { done(std::nullopt); }
};

struct Caller {
  const char* window;
  const char* url;
};

constexpr Caller callers[] = {
    {"main", "loom://localhost/index.html"},
    {"preferences", "loom://localhost/preferences.html"},
    {"lifecycle", "loom://localhost/lifecycle.html"},
    {"loom_instances", "loom://localhost/lifecycle.html?mode=instances"},
    {"main", "http://127.0.0.1:43123/"},
    {"main", "http://localhost:43123/"},
};

TEST(GrantedKeys, ThePluginsAreRegisteredInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& plugin : app_plugins()) {
    names.push_back(plugin.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"log", "single-instance", "shell", "dialog",
                                             "notification", "deep-link", "updater", "autostart"}));
}

TEST(GrantedKeys, EveryGrantedKeyHasABody) {
  // Whatever a command does here stays in these folders and reaches no network or bus.
  test::TempDir home;
  test::TempDir empty_path;
  test::ScopedEnv env_home("HOME", home.path().string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv state_home("XDG_STATE_HOME", (home.path() / "state").string());
  test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv path("PATH", empty_path.path().string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());

  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop.granted-keys-test";
  config.package.product_name = build::product_name;
  config.package.version = build::version;
  config.updater.endpoints = {"http://127.0.0.1:9/latest.json"};
  framework::HeadlessApp app(config);
  // The first record of a type stays: this one, not the dialog plugin's.
  app.handle().manage<framework::plugins::Dialogs>(std::make_shared<NoDialogs>());
  for (auto& plugin : app_plugins()) {
    // Logging and the single-instance check have no page commands and act on the process.
    if (plugin.commands) {
      ASSERT_TRUE(app.add_plugin(std::move(plugin)));
    }
  }
  app.set_invoke_handler(invoke_dispatcher);

  const auto keys = context::granted_command_keys();
  ASSERT_FALSE(keys.empty());
  std::map<std::uint64_t, std::string> sent;
  for (const auto key : keys) {
    const Caller* allowed = nullptr;
    for (const auto& caller : callers) {
      if (context::command_allowed(key, caller.window, caller.url)) {
        allowed = &caller;
        break;
      }
    }
    ASSERT_NE(allowed, nullptr) << key << " is granted to no page";
    const auto id = sent.size() + 1;
    sent[id] = std::string(key);
    // Arguments of the wrong shape: a served command refuses them or ignores them, and none
    // opens a dialog.
    app.call(std::string(key), json::array(), allowed->window, id);
  }
  if (!app.wait_for_replies(sent.size(), 60s)) {
    auto unanswered = sent;
    for (const auto& reply : app.replies()) {
      unanswered.erase(reply.id);
    }
    for (const auto& [id, key] : unanswered) {
      ADD_FAILURE() << key << " got no reply";
    }
  }
  for (const auto& reply : app.replies()) {
    const auto& key = sent[reply.id];
    EXPECT_NE(reply.payload, json("Command " + key + " not found")) << key;
  }
}

}  // namespace
}  // namespace orrery
