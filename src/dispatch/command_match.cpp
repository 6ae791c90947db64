/*
 * Maps a command name to its Command value by switching on the name's length and comparing it only
 * against the few names of that length.
 */
#include "dispatch/dispatcher.hpp"

namespace orrery {

std::optional<Command> match_command(std::string_view name) {
  using enum Command;
  // By length first, then by bytes: at most a handful of comparisons per request.
  struct Entry {
    std::string_view name;
    Command command;
  };
  // Returns the first entry whose name equals `name` exactly. Names of one length are distinct, so
  // the order within a list does not matter.
  auto pick = [name](std::initializer_list<Entry> entries) -> std::optional<Command> {
    for (const auto& entry : entries) {
      if (entry.name == name) {
        return entry.command;
      }
    }
    return std::nullopt;
  };
  // A new command must be listed under the case for its exact byte length. Listed under any other
  // case it can never match. Lengths with no case, such as 10, match nothing.
  switch (name.size()) {
    // For example `quit` has four bytes, so it costs a single comparison.
    case 4:
      return pick({{"quit", quit}});
    case 8:
      return pick({{"sign_out", sign_out}});
    case 9:
      return pick({{"quota_get", quota_get}});
    case 11:
      // Both names are eleven bytes long.
      return pick({{"set_setting", set_setting}, {"restart_app", restart_app}});
    case 12:
      return pick({{"get_settings", get_settings}});
    case 13:
      return pick({{"set_autostart", set_autostart},
                   {"get_repo_info", get_repo_info},
                   {"cancel_update", cancel_update}});
    case 14:
      return pick({{"reset_settings", reset_settings},
                   {"get_loom_token", get_loom_token},
                   {"restart_server", restart_server}});
    case 15:
      return pick({{"get_server_port", get_server_port}});
    case 16:
      return pick({{"get_app_metadata", get_app_metadata},
                   {"open_logs_folder", open_logs_folder},
                   {"open_preferences", open_preferences},
                   {"quota_force_sync", quota_force_sync}});
    case 17:
      return pick(
          {{"open_external_url", open_external_url}, {"check_for_updates", check_for_updates}});
    case 18:
      return pick({{"get_signed_in_user", get_signed_in_user},
                   {"stop_loom_instance", stop_loom_instance},
                   {"quota_report_count", quota_report_count}});
    case 19:
      return pick({{"list_loom_instances", list_loom_instances}});
    case 20:
      return pick({{"reveal_settings_file", reveal_settings_file}});
    case 21:
      return pick({{"get_detected_instance", get_detected_instance},
                   {"refresh_user_identity", refresh_user_identity}});
    case 22:
      return pick({{"lifecycle_use_existing", lifecycle_use_existing},
                   {"quota_can_create_skill", quota_can_create_skill}});
    case 23:
      return pick({{"lifecycle_stop_existing", lifecycle_stop_existing},
                   {"lifecycle_run_alongside", lifecycle_run_alongside},
                   {"poll_github_device_flow", poll_github_device_flow},
                   {"switch_to_loom_instance", switch_to_loom_instance}});
    case 24:
      return pick({{"account_get_user_summary", account_get_user_summary},
                   {"account_get_platform_url", account_get_platform_url},
                   {"start_github_device_flow", start_github_device_flow}});
    case 27:
      return pick({{"download_and_install_update", download_and_install_update},
                   {"pick_default_project_folder", pick_default_project_folder}});
    // Empty names and any name longer than 27 bytes end here without a single string comparison.
    default:
      return std::nullopt;
  }
}

}  // namespace orrery
