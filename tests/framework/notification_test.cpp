// Desktop notifications through the session bus: the permission follows the service's presence,
// a notification reaches the service, and a click goes back to the window that asked.

#include "framework/plugins/notification.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "framework/headless.hpp"
#include "support/notification_bus.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct HeardEvent {
  std::string label;
  std::string event;
  nlohmann::ordered_json payload;
};

// A headless application with the notification plugin, on the bus at `bus_address`.
class NotificationApp {
 public:
  explicit NotificationApp(const std::string& bus_address)
      : m_bus("DBUS_SESSION_BUS_ADDRESS", bus_address), m_app(config()) {
    // m_app is declared last: it goes first, before what its listener uses.
    EXPECT_TRUE(m_app.add_plugin(plugins::notifications()));
    m_app.handle().listen_native([this](std::string_view label, std::string_view event,
                                        const nlohmann::ordered_json& payload) {
      const std::lock_guard lock(m_mutex);
      m_heard.push_back({std::string(label), std::string(event), payload});
    });
  }

  // Calls `command` from a page of `label` and gives its reply.
  HeadlessApp::Reply call(const std::string& command, const json& args,
                          const std::string& label = "main") {
    const auto before = m_app.replies().size();
    m_app.call(command, args, label, before + 1);
    EXPECT_TRUE(m_app.wait_for_replies(before + 1, 20s)) << command;
    const auto replies = m_app.replies();
    return replies.size() > before ? replies[before] : HeadlessApp::Reply{};
  }

  std::vector<HeardEvent> heard() {
    const std::lock_guard lock(m_mutex);
    return m_heard;
  }

 private:
  static AppConfig config() {
    AppConfig config;
    config.package.product_name = "Zezud Loom";
    config.identifier = "com.quellcraft.desktop";
    return config;
  }

  test::ScopedEnv m_bus;
  std::mutex m_mutex;
  std::vector<HeardEvent> m_heard;
  HeadlessApp m_app;
};

TEST(Notifications, AreShownAndAClickReachesOnlyTheWindowThatAsked) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  test::FakeNotificationService service(bus);
  ASSERT_TRUE(service.ready());
  NotificationApp app(bus.address());

  EXPECT_EQ(app.call("notification.is_permission_granted", json::object()).payload, true);
  const auto permission = app.call("notification.request_permission", json::object());
  EXPECT_TRUE(permission.ok);
  EXPECT_EQ(permission.payload, "granted");

  const auto shown = app.call(
      "notification.notify",
      {{"title", "Zezud rejected"}, {"body", "skill \"a\" was not accepted"}, {"clickable", true}},
      "preferences");
  ASSERT_TRUE(shown.ok) << shown.payload.dump();
  ASSERT_TRUE(shown.payload.is_number_unsigned());
  const auto calls = service.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "Zezud rejected");
  EXPECT_EQ(calls[0]["body"], "skill \"a\" was not accepted");
  EXPECT_EQ(calls[0]["app_name"], "Zezud Loom");
  EXPECT_EQ(calls[0]["id"], shown.payload);
  // The body is clickable: the notification offers the default action.
  EXPECT_EQ(calls[0]["actions"], json::parse(R"(["default", "Open"])"));

  // A click on a notification the shell did not show goes nowhere.
  ASSERT_TRUE(service.invoke_action(4242));
  const auto id = shown.payload.get<std::uint32_t>();
  ASSERT_TRUE(service.invoke_action(id));
  ASSERT_TRUE(test::wait_until([&] { return !app.heard().empty(); }, 10s));
  std::this_thread::sleep_for(300ms);
  const auto heard = app.heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].label, "preferences");
  EXPECT_EQ(heard[0].event, plugins::notification_action_event);
  EXPECT_EQ(heard[0].payload["id"], id);
  EXPECT_EQ(heard[0].payload["action"], "default");
}

// What the desktop gets with each notification: the icon and launcher entry that let it group
// and theme the program's notifications, and a click only where the page handles one.
TEST(Notifications, CarryTheAppIconAndEntryAndAClickOnlyWhenOneIsHandled) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  test::FakeNotificationService service(bus);
  ASSERT_TRUE(service.ready());
  NotificationApp app(bus.address());
  struct Case {
    json args;
    json actions;
  };
  const std::vector<Case> cases{
      {{{"title", "Zezud approved"}, {"body", "b"}}, json::array()},
      {{{"title", "Zezud approved"}, {"body", "b"}, {"clickable", false}}, json::array()},
      {{{"title", "Zezud approved"}, {"body", "b"}, {"clickable", "yes"}}, json::array()},
      {{{"title", "Zezud rejected"}, {"body", "b"}, {"clickable", true}},
       json::parse(R"(["default", "Open"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto before = service.notify_calls().size();
    const auto shown = app.call("notification.notify", c.args);
    ASSERT_TRUE(shown.ok) << shown.payload.dump();
    const auto calls = service.notify_calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call["icon"], "com.quellcraft.desktop");
    EXPECT_EQ(call["hints"], json::parse(R"({"desktop-entry": "com.quellcraft.desktop"})"));
    EXPECT_EQ(call["actions"], c.actions);
  }
}

TEST(Notifications, ANotificationNeedsATitle) {
  test::PrivateSessionBus bus;
  test::FakeNotificationService service(bus);
  NotificationApp app(bus.address());
  for (const auto& args : {json::object(), json{{"title", 3}}, json::array()}) {
    const auto reply = app.call("notification.notify", args);
    EXPECT_FALSE(reply.ok) << args.dump();
    EXPECT_EQ(reply.payload, "a notification needs a title");
  }
  EXPECT_TRUE(service.notify_calls().empty());
}

TEST(Notifications, WithoutAServiceThePermissionIsDeniedAndNothingIsShown) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  test::TempDir nowhere;
  struct Case {
    const char* name;
    std::string address;
  };
  for (const auto& c : {Case{"a bus without the service", bus.address()},
                        Case{"no bus at all", "unix:path=" + (nowhere.path() / "none").string()}}) {
    SCOPED_TRACE(c.name);
    NotificationApp app(c.address);
    EXPECT_EQ(app.call("notification.is_permission_granted", json::object()).payload, false);
    const auto permission = app.call("notification.request_permission", json::object());
    EXPECT_TRUE(permission.ok);
    EXPECT_EQ(permission.payload, "denied");
    const auto shown = app.call("notification.notify", {{"title", "t"}, {"body", "b"}});
    EXPECT_FALSE(shown.ok);
    EXPECT_EQ(shown.payload, "notification permission denied");
  }
  // A service that comes later is seen at once.
  test::FakeNotificationService service(bus);
  NotificationApp app(bus.address());
  EXPECT_EQ(app.call("notification.request_permission", json::object()).payload, "granted");
}

}  // namespace
}  // namespace orrery::framework
