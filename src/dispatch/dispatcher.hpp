#pragma once

#include <optional>
#include <string_view>

#include "framework/invoke.hpp"

namespace orrery {

// Every command of the shell's table.
enum class Command {
  quit,
  get_app_metadata,
  open_external_url,
  open_logs_folder,
  reveal_settings_file,
  get_server_port,
  get_loom_token,
  get_detected_instance,
  get_signed_in_user,
  cancel_update,
  account_get_user_summary,
  account_get_platform_url,
  get_settings,
  set_setting,
  reset_settings,
  set_autostart,
  pick_default_project_folder,
  open_preferences,
  check_for_updates,
  download_and_install_update,
  restart_app,
  restart_server,
  list_loom_instances,
  switch_to_loom_instance,
  stop_loom_instance,
  lifecycle_use_existing,
  lifecycle_stop_existing,
  lifecycle_run_alongside,
  start_github_device_flow,
  poll_github_device_flow,
  sign_out,
  refresh_user_identity,
  get_repo_info,
  quota_get,
  quota_force_sync,
  quota_can_create_skill,
  quota_report_count,
};

// Exact, case-sensitive match of a command name.
std::optional<Command> match_command(std::string_view name);

// The application's handler of permitted IPC requests: false when the command is not one it
// serves, else it has replied or a task it spawned will.
bool invoke_dispatcher(framework::InvokeRequest& request);

}  // namespace orrery
