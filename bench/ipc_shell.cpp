// The shell's side of the bridge benchmark: the application's framework, plugins, command
// dispatcher and grant check with the main window on a loopback page, as the runtime's page is
// shown. The page calls get_app_metadata through the bridge and hears native events; native code
// sends them when the page emits "bench:start". Prints the page's report.

#include <cstdio>
#include <string>

#include <wx/webview.h>

#include "context/context.hpp"
#include "context/permissions.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/webview_frame.hpp"
#include "ipc_page.hpp"
#include "lib.hpp"

namespace {

using namespace orrery;

// The page's side: the product's own page API, nothing more.
constexpr const char* shell_bridge = R"JS(
window.__benchBridge = {
  invoke: function () { return window.__LOOM__.core.invoke("get_app_metadata", {}); },
  listen: function (fn) {
    return window.__LOOM__.event.listen("bench:tick", function (e) { fn(e.payload); });
  },
  start: function (count) { window.__LOOM__.event.emit("bench:start", { count: count }); }
};
)JS";

Result<void> watch_page(const framework::AppHandle& app) {
  framework::WebViewFrame* frame = app.core()->find_window("main");
  if (frame == nullptr) {
    return fail("no main window");
  }
  frame->webview()->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [app](wxWebViewEvent& event) {
    if (const auto report = bench::report_from_title(event.GetString().utf8_string())) {
      app.request_exit(bench::print_report(*report));
    }
  });
  // Native code emits the burst when the page asks for it, as a task emits its progress.
  app.listen_native(
      [app](std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
        if (!label.empty() || event != "bench:start" || !payload.is_object()) {
          return;
        }
        const int count = payload.value("count", 0);
        for (int n = 0; n < count; ++n) {
          app.emit("bench:tick", {{"n", n}});
        }
      });
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const auto counts = bench::parse_counts(argc, argv);
  if (!counts) {
    return 2;
  }
  bench::PageServer server(bench::ipc_page(shell_bridge, *counts));
  if (server.url().empty()) {
    std::fprintf(stderr, "cannot serve the page on loopback\n");
    return 1;
  }
  auto context = context::build_context();
  // The page comes once its server's port holds the runtime's grants, as the shell shows it.
  const std::string url = server.url();
  context.config.windows.front().url = "about:blank";

  framework::AppBuilder builder;
  for (auto& plugin : app_plugins()) {
    builder.plugin(std::move(plugin));
  }
  builder.config(std::move(context.config));
  builder.invoke_handler(invoke_dispatcher)
      .permissions(context::command_allowed, context::granted_origins);
  builder.setup([url](const framework::AppHandle& app) -> Result<void> {
    if (auto watched = watch_page(app); !watched) {
      return watched;
    }
    const auto port = url.substr(url.rfind(':') + 1);
    app.set_remote_port(static_cast<std::uint16_t>(std::stoi(port)));
    return app.get_window("main")->navigate(url);
  });
  auto app = builder.build({argv[0]});
  if (!app) {
    framework::abort_startup("cannot start the bridge benchmark: " + app.error());
  }
  app->run([](const framework::AppHandle&, framework::RunEvent&) {});
}
