#include "context/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string>

#include "framework/app_scheme.hpp"

namespace orrery::context {
namespace {

using Names = std::initializer_list<std::string_view>;

// The shell's own commands for its local pages.
constexpr std::array<std::string_view, 35> app_commands = {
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
};

// The update-related commands that the runtime's own pages may call.
constexpr std::array<std::string_view, 7> updater_commands = {
    "check_for_updates", "download_and_install_update",
    "cancel_update",     "restart_app",
    "get_app_metadata",  "get_settings",
    "open_preferences",
};

// Framework and plugin commands that the embedded pages use.
constexpr std::array<std::string_view, 19> framework_commands = {
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    "dialog.open",
    "dialog.save",
    "dialog.message",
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

// The only framework commands open to loopback pages: events and the updater, with no dialogs,
// notifications, shell or autostart.
constexpr std::array<std::string_view, 8> remote_framework_commands = {
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    "updater.check",
    "updater.download",
    "updater.download_and_install",
    "updater.install",
};

// Not in the shell's permission list, but the main page reads the account through them: local
// pages of "main" and "preferences" only.
constexpr std::array<std::string_view, 2> account_commands = {"account_get_user_summary",
                                                              "account_get_platform_url"};

// The whole grant of the "lifecycle" window.
constexpr std::array<std::string_view, 8> lifecycle_commands = {
    "get_detected_instance",   "set_setting", "lifecycle_use_existing", "lifecycle_stop_existing",
    "lifecycle_run_alongside", "quit",        "event.listen",           "event.unlisten",
};

// The whole grant of the "loom_instances" window.
constexpr std::array<std::string_view, 5> instances_commands = {
    "list_loom_instances", "switch_to_loom_instance", "stop_loom_instance", "event.listen",
    "event.unlisten"};

// A linear search; the lists hold a few dozen names at most.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool contains(Names list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127; the result is used to
// compare scheme and host without regard to case.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_remote_command(std::string_view command) {
  return contains(updater_commands, command) || contains(remote_framework_commands, command);
}

}  // namespace

PageOrigin classify_page_url(std::string_view url) {
  const std::string local_prefix = std::string(framework::app_origin) + "/";
  if (url == framework::app_origin || url.starts_with(local_prefix)) {
    return PageOrigin::Local;
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || lower(url.substr(0, scheme_end)) != "http") {
    return PageOrigin::None;
  }
  const auto rest = url.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any user part before '@' disqualifies the URL.
  if (authority.find('@') != std::string_view::npos) {
    return PageOrigin::None;
  }
  // Any port, or none; the host must be exactly one of the two loopback names.
  const auto colon = authority.rfind(':');
  const auto host = lower(colon == std::string_view::npos ? authority : authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return PageOrigin::None;
    }
  }
  if (host == "127.0.0.1") {
    return PageOrigin::Loopback127;
  }
  if (host == "localhost") {
    return PageOrigin::Localhost;
  }
  return PageOrigin::None;
}

// Window labels are compared exactly. "main" and "preferences" get the app, framework and account
// commands only from local pages, while loopback pages reach only the remote set and only in
// "main".
bool command_allowed(std::string_view command, std::string_view window, std::string_view page_url) {
  const PageOrigin origin = classify_page_url(page_url);
  switch (origin) {
    case PageOrigin::Local:
      if (contains(Names{"main", "preferences"}, window) &&
          (contains(app_commands, command) || contains(framework_commands, command) ||
           contains(account_commands, command))) {
        return true;
      }
      if (window == "main" && is_remote_command(command)) {
        return true;
      }
      if (window == "lifecycle" && contains(lifecycle_commands, command)) {
        return true;
      }
      return window == "loom_instances" && contains(instances_commands, command);
    case PageOrigin::Loopback127:
    case PageOrigin::Localhost:
      return window == "main" && is_remote_command(command);
    case PageOrigin::None:
      return false;
  }
  // Reached only if the origin holds a value that is not one of the enum's named values.
  return false;
}

// Each candidate origin is probed at its root page with every known command, and it is listed if
// any one of them is allowed. For "main" this gives all three origins, for "lifecycle" only the
// app origin, and for an unknown label none.
std::vector<std::string> granted_origins(std::string_view window_label) {
  const std::array<std::string, 3> candidates = {std::string(framework::app_origin),
                                                 "http://127.0.0.1", "http://localhost"};
  const auto keys = granted_command_keys();
  std::vector<std::string> origins;
  for (const auto& origin : candidates) {
    const auto page = origin + "/";
    if (std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
          return command_allowed(key, window_label, page);
        })) {
      origins.push_back(origin);
    }
  }
  return origins;
}

// The union of all lists, in first-seen order and without duplicates: the 35 app commands, then
// the 19 framework commands, then the 2 account commands, 56 in all, since every other list
// repeats names already added.
std::vector<std::string_view> granted_command_keys() {
  std::vector<std::string_view> keys;
  const auto add = [&keys](const auto& list) {
    for (const auto key : list) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
      }
    }
  };
  add(app_commands);
  add(updater_commands);
  add(framework_commands);
  add(remote_framework_commands);
  add(account_commands);
  add(lifecycle_commands);
  add(instances_commands);
  return keys;
}

}  // namespace orrery::context
