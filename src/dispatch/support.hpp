#pragma once

// What every part of the command table uses to read records and reply.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dispatch/command_args.hpp"
#include "framework/invoke.hpp"
#include "framework/tasks.hpp"

namespace orrery::dispatch {

// Sends a command's value, or its error text, as the one reply.
template <class Json>
void reply(framework::Responder& responder, const Result<Json>& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

// Reads a managed record or refuses the request.
template <class T>
Result<std::shared_ptr<T>> managed(const framework::InvokeRequest& request, std::string_view key) {
  if (auto record = request.app.try_state<T>()) {
    return record;
  }
  return fail(state_not_managed(key, request.command));
}

template <class Body>
framework::Task<void> run_command(std::shared_ptr<framework::InvokeRequest> request, Body body) {
  auto result = co_await body(*request);
  reply(request->responder, result);
}

// Moves the request into a task that reads its own arguments and records, runs the body
// (a function of `InvokeRequest&` giving a `Task<Result<json>>`) and replies once.
template <class Body>
void spawn_command(framework::InvokeRequest& request, Body body) {
  const std::string name = "command " + request.command;
  // Coroutine parameters live in the task's frame, so the request outlives this call.
  framework::tasks().spawn(
      run_command(std::make_shared<framework::InvokeRequest>(std::move(request)), std::move(body)),
      name);
}

}  // namespace orrery::dispatch
