#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace orrery::platform {

// The desktop's notification service on the session bus. Calls block for at most a few seconds;
// run them off the main thread.
class NotificationService {
 public:
  // A click on a notification (`action` is "default" for the body) and a notification's end.
  struct Listeners {
    std::function<void(std::uint32_t id, const std::string& action)> on_action;
    std::function<void(std::uint32_t id)> on_closed;
  };

  // One notification. The icon is a themed icon name and the desktop entry the launcher file's
  // name without ".desktop", by which desktops group and theme an application's notifications.
  struct Message {
    std::string app_name;
    std::string app_icon;
    std::string desktop_entry;
    std::string title;
    std::string body;
    // Offers the "default" action (a click on the body) only when a click does something.
    bool clickable = false;
  };

  virtual ~NotificationService() = default;

  // Whether a service runs or can be started on the bus now.
  virtual bool available() = 0;
  // Shows one notification; the service's id for it.
  virtual Result<std::uint32_t> notify(const Message& message) = 0;
};

// Connects to the session bus; without one every call fails and `available` is false. The
// listeners are called on a thread of the service's own.
std::unique_ptr<NotificationService> connect_notification_service(
    NotificationService::Listeners listeners);

}  // namespace orrery::platform
