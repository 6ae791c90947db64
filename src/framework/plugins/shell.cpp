#include "framework/plugins/shell.hpp"

#include "framework/invoke.hpp"
#include "framework/page_boundary/link_policy.hpp"
#include "framework/tasks.hpp"
#include "platform/opener.hpp"

namespace orrery::framework::plugins {
namespace {

void open_link(InvokeRequest& request) {
  const auto& args = request.args;
  const bool has_path = args.is_object() && args.contains("path") && args["path"].is_string();
  const std::string path = has_path ? args["path"].get<std::string>() : std::string();
  // Files and other schemes are refused: a page must not start programs.
  if (!has_path || !is_external_link(path)) {
    request.responder.reject("only http, https and mailto links can be opened");
    return;
  }
  // The opener's verdict is waited for off the main thread; the reply follows it.
  request.app.tasks().post_blocking([path, responder = std::move(request.responder)]() mutable {
    if (auto opened = platform::open_with_default_program(path); !opened) {
      responder.reject(opened.error());
      return;
    }
    responder.resolve(nullptr);
  });
}

}  // namespace

Plugin shell() {
  return Plugin{
      .name = "shell",
      .init = [](const AppHandle&) -> Result<void> { return {}; },
      .on_exit = {},
      .commands =
          [](InvokeRequest& request) {
            if (request.command == "shell.open") {
              open_link(request);
              return true;
            }
            return false;
          },
  };
}

}  // namespace orrery::framework::plugins
