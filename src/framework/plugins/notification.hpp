#pragma once

#include <string_view>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Sent to the window whose page showed the notification when the user clicks it; the payload
// is {"id": <the id "notification.notify" answered>, "action": "default"}.
inline constexpr std::string_view notification_action_event = "notification://action";

// Desktop notifications through the desktop's notification service. Permission is granted
// while a service exists; without one it is "denied" and nothing is shown. "notification.notify"
// takes {"title", "body", "clickable"}: only a clickable one offers the desktop a click, and each
// carries the application's icon name and launcher entry (both its identifier).
Plugin notifications();

}  // namespace orrery::framework::plugins
