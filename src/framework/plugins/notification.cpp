/*
 * Shows desktop notifications for pages and sends each click back to the window that asked for it.
 * The plugin's init builds one shared NotificationCenter, connects it to the platform service
 * through weak callbacks, and manages it as app state. serve finds that state, checks the title on
 * the calling thread, and runs the service call on the blocking pool. show records each returned
 * id against the caller's window label. A click looks that label up and emits
 * notification_action_event to that window only, and a close drops the entry.
 */
#include "framework/plugins/notification.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "framework/invoke.hpp"
#include "framework/tasks.hpp"
#include "platform/notifications.hpp"

namespace orrery::framework::plugins {
namespace {

using json = nlohmann::json;

// Remembers which window asked for each notification, so a click goes back to it alone.
class NotificationCenter {
 public:
  NotificationCenter(std::weak_ptr<AppCore> core, std::string app_name, std::string identifier)
      : m_core(std::move(core)),
        m_app_name(std::move(app_name)),
        m_identifier(std::move(identifier)) {}

  // Must run once, after the center is owned by a shared_ptr and before granted or show, both of
  // which use m_service unchecked. The callbacks hold only weak pointers, so the service never
  // keeps the center alive.
  void connect(const std::shared_ptr<NotificationCenter>& self) {
    const std::weak_ptr<NotificationCenter> weak = self;
    m_service = platform::connect_notification_service({
        .on_action =
            [weak](std::uint32_t id, const std::string& action) {
              if (const auto center = weak.lock()) {
                center->clicked(id, action);
              }
            },
        .on_closed =
            [weak](std::uint32_t id) {
              if (const auto center = weak.lock()) {
                center->forget(id);
              }
            },
    });
  }

  bool granted() { return m_service->available(); }

  Result<std::uint32_t> show(const std::string& label, const std::string& title,
                             const std::string& body, bool clickable) {
    if (!m_service->available()) {
      return fail("notification permission denied");
    }
    // The installed icon and launcher entry are both named by the identifier.
    auto id = m_service->notify({.app_name = m_app_name,
                                 .app_icon = m_identifier,
                                 .desktop_entry = m_identifier,
                                 .title = title,
                                 .body = body,
                                 .clickable = clickable});
    // Only an id the service returned is recorded. A failed notify leaves the map unchanged and
    // passes its error to the caller.
    if (id) {
      const std::lock_guard lock(m_mutex);
      // A repeated id overwrites the older label.
      m_senders[*id] = label;
    }
    return id;
  }

 private:
  // The label is copied under the lock, and the lock is released before emitting, so the emit
  // never runs while the mutex is held.
  void clicked(std::uint32_t id, const std::string& action) {
    std::string label;
    {
      const std::lock_guard lock(m_mutex);
      const auto it = m_senders.find(id);
      if (it == m_senders.end()) {
        return;  // Another program's notification, or one of an earlier run.
      }
      label = it->second;
    }
    if (const auto core = m_core.lock()) {
      // ordered_json keeps id before action in the payload.
      nlohmann::ordered_json payload;
      payload["id"] = id;
      payload["action"] = action;
      AppHandle(core).emit_to(label, notification_action_event, payload);
    }
  }

  void forget(std::uint32_t id) {
    const std::lock_guard lock(m_mutex);
    m_senders.erase(id);
  }

  std::weak_ptr<AppCore> m_core;
  std::string m_app_name;
  std::string m_identifier;
  std::unique_ptr<platform::NotificationService> m_service;
  // Guards m_senders, since show runs on the blocking pool while clicks and closes arrive through
  // the service's callbacks.
  std::mutex m_mutex;
  std::map<std::uint32_t, std::string> m_senders;
};

// Non-object arguments and missing or non-string values give empty text, so a notification without
// a body gets an empty one.
std::string text_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string()
             ? args[key].get<std::string>()
             : std::string();
}

// Bus calls may wait a few seconds: they run on the blocking pool.
bool serve(InvokeRequest& request) {
  const auto center = request.app.try_state<NotificationCenter>();
  const auto& command = request.command;
  // With no managed center, every command is declined.
  if (!center ||
      (command != "notification.is_permission_granted" &&
       command != "notification.request_permission" && command != "notification.notify")) {
    return false;
  }
  // A missing title is rejected here, before the request is moved away.
  if (command == "notification.notify" &&
      (!request.args.is_object() || !request.args.value("title", json()).is_string())) {
    request.responder.reject("a notification needs a title");
    return true;
  }
  // The request moves into shared ownership so the pooled callable can reply later. request must
  // not be used after this line.
  auto shared = std::make_shared<InvokeRequest>(std::move(request));
  tasks().post_blocking([center, shared] {
    auto& call = *shared;
    if (call.command == "notification.is_permission_granted") {
      call.responder.resolve(center->granted());
    } else if (call.command == "notification.request_permission") {
      // request_permission asks the user nothing. It answers "granted" or "denied" from the same
      // check that is_permission_granted reports as a boolean.
      call.responder.resolve(center->granted() ? "granted" : "denied");
    } else {
      // Only a JSON true makes a notification clickable; 1 or "true" do not.
      const bool clickable = call.args.is_object() && call.args.value("clickable", json()) == true;
      const auto shown = center->show(call.window_label, text_arg(call.args, "title"),
                                      text_arg(call.args, "body"), clickable);
      if (shown) {
        call.responder.resolve(*shown);
      } else {
        call.responder.reject(shown.error());
      }
    }
  });
  return true;
}

}  // namespace

Plugin notifications() {
  return Plugin{
      .name = "notification",
      .init = [](const AppHandle& app) -> Result<void> {
        auto center = std::make_shared<NotificationCenter>(
            app.core(), app.config().package.product_name, app.config().identifier);
        // connect needs the owning shared_ptr to make weak pointers, so it comes after make_shared
        // and before manage makes the center reachable by commands.
        center->connect(center);
        app.manage(center);
        return {};
      },
      .on_exit = {},
      .commands = serve,
  };
}

}  // namespace orrery::framework::plugins
