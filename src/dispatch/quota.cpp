/*
 * Routes the quota commands and the default-folder picker to spawned tasks. The quota tasks that
 * take roots share project_roots, so `projectRoots` is read the same way for each of them. The
 * sync and report tasks also need the record managed under "tokens", and the picker needs the
 * dialog plugin.
 */
#include "dispatch/quota.hpp"

#include "dispatch/command_args.hpp"
#include "dispatch/support.hpp"
#include "framework/plugins/dialog.hpp"
#include "preferences/project_folder.hpp"
#include "quota/commands.hpp"

namespace orrery {
namespace {

using dispatch::managed;
using dispatch::spawn_command;
using framework::InvokeRequest;
using framework::Task;
using ordered_json = nlohmann::ordered_json;

// A missing or null `projectRoots` gives an empty Roots. Any item that is not a string fails the
// whole list, and each string becomes one root in the given order.
Result<quota::Roots> project_roots(const InvokeRequest& request) {
  auto texts =
      optional_arg<std::vector<std::string>>(request.args, request.command, "projectRoots");
  if (!texts) {
    return fail(texts.error());
  }
  quota::Roots roots;
  for (const auto& text : texts->value_or(std::vector<std::string>{})) {
    roots.emplace_back(text);
  }
  return roots;
}

Task<Result<ordered_json>> quota_get_task(InvokeRequest& request) {
  auto roots = project_roots(request);
  if (!roots) {
    co_return fail(roots.error());
  }
  co_return co_await quota::quota_get(std::move(*roots));
}

Task<Result<ordered_json>> quota_can_create_skill_task(InvokeRequest& request) {
  auto roots = project_roots(request);
  if (!roots) {
    co_return fail(roots.error());
  }
  co_return co_await quota::quota_can_create_skill(std::move(*roots));
}

Task<Result<ordered_json>> quota_force_sync_task(InvokeRequest& request) {
  // Arguments are checked in the order fresh, roots, tokens, and the first failure is the one
  // reported. An absent or null `fresh` means false.
  auto fresh = optional_arg<bool>(request.args, request.command, "fresh");
  if (!fresh) {
    co_return fail(fresh.error());
  }
  auto roots = project_roots(request);
  if (!roots) {
    co_return fail(roots.error());
  }
  auto tokens = managed<quota::TokenAccess>(request, "tokens");
  if (!tokens) {
    co_return fail(tokens.error());
  }
  co_return co_await quota::quota_force_sync(request.app, **tokens, fresh->value_or(false),
                                             std::move(*roots));
}

Task<Result<ordered_json>> quota_report_count_task(InvokeRequest& request) {
  // `skillCount` must be an integer within the i64 range; floats such as 3.0 are refused.
  auto count = required_arg<std::int64_t>(request.args, request.command, "skillCount");
  if (!count) {
    co_return fail(count.error());
  }
  auto tokens = managed<quota::TokenAccess>(request, "tokens");
  if (!tokens) {
    co_return fail(tokens.error());
  }
  co_return co_await quota::quota_report_count(**tokens, *count);
}

Task<Result<ordered_json>> pick_default_project_folder_task(InvokeRequest& request) {
  auto dialogs = managed<framework::plugins::Dialogs>(request, "dialog");
  if (!dialogs) {
    co_return fail(dialogs.error());
  }
  // The dialog handle is moved into the picker call.
  co_return co_await preferences::pick_default_project_folder(std::move(*dialogs));
}

}  // namespace

bool dispatch_quota(Command command, InvokeRequest& request) {
  switch (command) {
    case Command::quota_get:
      spawn_command(request, quota_get_task);
      return true;
    case Command::quota_can_create_skill:
      spawn_command(request, quota_can_create_skill_task);
      return true;
    case Command::quota_force_sync:
      spawn_command(request, quota_force_sync_task);
      return true;
    case Command::quota_report_count:
      spawn_command(request, quota_report_count_task);
      return true;
    case Command::pick_default_project_folder:
      spawn_command(request, pick_default_project_folder_task);
      return true;
    // False leaves the command to invoke_dispatcher's own switch.
    default:
      return false;
  }
}

}  // namespace orrery
