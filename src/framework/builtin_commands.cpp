/*
 * Serves the framework's own commands: event listen and unlisten, emitting an event to every page
 * or to one target, and reading the current deep link. run_builtin_command picks the handler by
 * command name and returns false for any other name, so the caller can route it elsewhere. Each
 * handled command replies once through the request's responder, rejecting malformed arguments.
 * Subscriptions are kept per window label in core.page_listeners, as event name to the page's
 * handler id.
 */
#include "framework/builtin_commands.hpp"

#include <cctype>

#include "framework/app_core.hpp"
#include "framework/plugins/deep_link.hpp"

namespace orrery::framework {
namespace {

using json = nlohmann::json;

std::optional<std::string> string_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return std::nullopt;
  }
  return args[key].get<std::string>();
}

void listen(AppCore& core, InvokeRequest& request, bool subscribe) {
  const auto event = string_arg(request.args, "event");
  // A missing handler, or args that are not an object, gives null, which fails the unsigned check
  // below and is rejected.
  const auto& handler = request.args.is_object() ? request.args.value("handler", json()) : json();
  if (!event || !is_valid_event_name(*event) || !handler.is_number_unsigned()) {
    request.responder.reject("invalid event subscription");
    return;
  }
  auto& page = core.page_listeners[request.window_label];
  auto& listeners = page.events;
  const auto id = handler.get<std::uint64_t>();
  if (subscribe) {
    // Every listen overwrites the page's document with the asker, so the latest subscriber's
    // document is kept.
    page.document = request.responder.asking();
    listeners.emplace(*event, id);
  } else {
    // Only the first matching pair is erased, so an id subscribed twice needs two unlistens; an
    // unknown id still resolves.
    for (auto [it, end] = listeners.equal_range(*event); it != end; ++it) {
      if (it->second == id) {
        listeners.erase(it);
        break;
      }
    }
  }
  request.responder.resolve(id);
}

void emit(AppCore& core, InvokeRequest& request, bool to_target) {
  const auto event = string_arg(request.args, "event");
  // For a plain emit this is an engaged empty string, so the target check below passes.
  const auto target = to_target ? string_arg(request.args, "target") : std::string();
  if (!event || !is_valid_event_name(*event) || !target) {
    request.responder.reject("invalid event");
    return;
  }
  // args is an object here, because string_arg found the event in it; a missing payload becomes
  // null.
  const json payload = request.args.value("payload", json());
  if (to_target) {
    core.handle().emit_to(*target, *event, payload);
  } else {
    core.handle().emit(*event, payload);
  }
  request.responder.resolve(nullptr);
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    // The cast keeps isalnum defined for bytes above 127: "a:b" passes, "a b" fails.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

bool run_builtin_command(AppCore& core, InvokeRequest& request) {
  const auto& command = request.command;
  if (command == "event.listen" || command == "event.unlisten") {
    listen(core, request, command == "event.listen");
  } else if (command == "event.emit" || command == "event.emit_to") {
    emit(core, request, command == "event.emit_to");
  } else if (command == "deep_link.get_current") {
    const auto links = core.handle().try_state<plugins::DeepLinks>();
    // Without DeepLinks state or a current link, the reply is null.
    const auto current = links ? links->current() : std::nullopt;
    request.responder.resolve(current ? json(*current) : json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace orrery::framework
