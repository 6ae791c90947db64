/*
 * Routes the account commands. The signed-in user, the user summary and the platform address are
 * answered before dispatch_account returns. Device-flow sign-in, sign-out, identity refresh and
 * repository lookup run as spawned tasks that reply when they finish. Each task first checks the
 * managed record or argument it needs and fails with that error before any auth call starts, and
 * each auth call gets its addresses from endpoints_of.
 */
#include "dispatch/account.hpp"

#include "auth/account_commands.hpp"
#include "auth/device_flow.hpp"
#include "auth/grant_revoke.hpp"
#include "auth/repo_info.hpp"
#include "dispatch/support.hpp"

namespace orrery {
namespace {

using dispatch::managed;
using dispatch::reply;
using dispatch::spawn_command;
using framework::InvokeRequest;
using framework::Task;
using Reply = nlohmann::ordered_json;

// The build's GitHub addresses and client, unless setup or a test manages others.
auth::Endpoints endpoints_of(const InvokeRequest& request) {
  // State registered under auth::Endpoints takes precedence; only when none is managed are the
  // defaults of a value-initialized auth::Endpoints used.
  if (const auto managed_endpoints = request.app.try_state<auth::Endpoints>()) {
    return *managed_endpoints;
  }
  return auth::Endpoints{};
}

// Each body is built into a local before it is awaited: GCC 12 destroys temporaries of an
// awaited call's arguments twice.
Task<Result<Reply>> start_device_flow_task(InvokeRequest& request) {
  // Start and poll both look up the record managed under "pending", so the two commands share
  // whatever it holds between them.
  auto pending = managed<auth::PendingDeviceFlow>(request, "pending");
  if (!pending) {
    co_return fail(pending.error());
  }
  auto flow = auth::start_github_device_flow(**pending, endpoints_of(request));
  co_return co_await std::move(flow);
}

Task<Result<Reply>> poll_device_flow_task(InvokeRequest& request) {
  auto pending = managed<auth::PendingDeviceFlow>(request, "pending");
  if (!pending) {
    co_return fail(pending.error());
  }
  auto poll = auth::poll_github_device_flow(**pending, endpoints_of(request));
  co_return co_await std::move(poll);
}

Task<Result<Reply>> sign_out_task(InvokeRequest& request) {
  auto body = auth::sign_out(endpoints_of(request));
  co_return co_await std::move(body);
}

Task<Result<Reply>> refresh_user_identity_task(InvokeRequest& request) {
  auto body = auth::refresh_user_identity(endpoints_of(request));
  co_return co_await std::move(body);
}

Task<Result<Reply>> get_repo_info_task(InvokeRequest& request) {
  // The folder must be a JSON string. A missing key or any other type fails the task with the text
  // from required_arg, before get_repo_info is called.
  auto folder = required_arg<std::string>(request.args, request.command, "folder");
  if (!folder) {
    co_return fail(folder.error());
  }
  auto body = auth::get_repo_info(std::move(*folder), endpoints_of(request));
  co_return co_await std::move(body);
}

}  // namespace

bool dispatch_account(Command command, InvokeRequest& request) {
  switch (command) {
    case Command::get_signed_in_user:
      // Answered through dispatch::reply rather than resolved directly like the two commands
      // below; none of these three spawns a task.
      reply(request.responder, auth::get_signed_in_user());
      return true;
    case Command::account_get_user_summary:
      request.responder.resolve(auth::account_get_user_summary());
      return true;
    case Command::account_get_platform_url:
      request.responder.resolve(auth::account_get_platform_url());
      return true;
    case Command::start_github_device_flow:
      spawn_command(request, start_device_flow_task);
      return true;
    case Command::poll_github_device_flow:
      spawn_command(request, poll_device_flow_task);
      return true;
    case Command::sign_out:
      spawn_command(request, sign_out_task);
      return true;
    case Command::refresh_user_identity:
      spawn_command(request, refresh_user_identity_task);
      return true;
    case Command::get_repo_info:
      spawn_command(request, get_repo_info_task);
      return true;
    // Any other command is left to the next handler that invoke_dispatcher tries.
    default:
      return false;
  }
}

}  // namespace orrery
