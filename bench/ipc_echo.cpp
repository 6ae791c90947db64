// The bare baseline of the bridge benchmark: one wxWebView whose script message handler answers
// each call at once through RunScriptAsync and sends native events the same way. It loads the
// same page with the same timing code as the shell's benchmark and prints the page's report.
// With --engine it answers through the web engine's own evaluation call instead, which skips the
// toolkit's wrapping of each script and its result event: the floor under both.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "ipc_page.hpp"

namespace {

using orrery::bench::IpcCounts;

constexpr const char* handler_name = "benchEcho";

// The page's side of the bare bridge: a promise per call, resolved by the id in the answer.
constexpr const char* echo_bridge = R"JS(
window.__benchBridge = (function () {
  var pending = new Map(), nextId = 1, onEvent = null;
  window.__echo = {
    resolve: function (id, payload) {
      var done = pending.get(id);
      if (done) { pending.delete(id); done(payload); }
    },
    event: function (name, payload) { if (onEvent) onEvent(payload); }
  };
  function post(message) { window.webkit.messageHandlers.benchEcho.postMessage(JSON.stringify(message)); }
  return {
    invoke: function () {
      return new Promise(function (resolve) {
        var id = nextId++;
        pending.set(id, resolve);
        post({ cmd: "get_app_metadata", args: {}, id: id });
      });
    },
    listen: function (fn) { onEvent = fn; return Promise.resolve(); },
    start: function (count) { post({ cmd: "start_events", count: count, id: 0 }); }
  };
})();
)JS";

// The same answer as the shell's command gives, so both carry the same bytes.
const std::string metadata =
    fmt::format(R"({{"version":"{}","build":"","commit":""}})", orrery::build::version);

class EchoApp : public wxApp {
 public:
  EchoApp(IpcCounts counts, bool engine_calls)
      : m_server(orrery::bench::ipc_page(echo_bridge, counts)), m_engine_calls(engine_calls) {}

  bool OnInit() override {
    if (m_server.url().empty()) {
      std::fprintf(stderr, "cannot serve the page on loopback\n");
      return false;
    }
    // The toolkit owns top-level frames and their children.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "IPC echo");
    frame->SetClientSize(1280, 800);
    m_view = wxWebView::New(frame, wxID_ANY);
    m_view->AddScriptMessageHandler(handler_name);
    m_view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
                 [this](wxWebViewEvent& event) { answer(event.GetString().utf8_string()); });
    m_view->Bind(wxEVT_WEBVIEW_TITLE_CHANGED, [this](wxWebViewEvent& event) {
      if (const auto report = orrery::bench::report_from_title(event.GetString().utf8_string())) {
        m_exit_code = orrery::bench::print_report(*report);
        ExitMainLoop();
      }
    });
    m_view->LoadURL(wxString::FromUTF8(m_server.url()));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_view, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    return true;
  }

  // The toolkit and the web engine keep caches for the life of the process; like the shell, the
  // program ends without tearing them down.
  int OnRun() override {
    wxApp::OnRun();
    std::fflush(nullptr);
    std::_Exit(m_exit_code);
  }

 private:
  void answer(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) {
      return;
    }
    if (message.value("cmd", "") == "start_events") {
      const int count = message.value("count", 0);
      for (int n = 0; n < count; ++n) {
        run_script(fmt::format(R"(window.__echo.event("bench:tick", {{"n":{}}});)", n));
      }
      return;
    }
    run_script(fmt::format("window.__echo.resolve({}, {});", message["id"].get<std::uint64_t>(),
                           metadata));
  }

  void run_script(const std::string& script) {
    if (!m_engine_calls) {
      m_view->RunScriptAsync(wxString::FromUTF8(script));
      return;
    }
    auto* view = static_cast<WebKitWebView*>(m_view->GetNativeBackend());
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  orrery::bench::PageServer m_server;
  bool m_engine_calls = false;
  wxWebView* m_view = nullptr;  // Owned by its frame.
  int m_exit_code = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const bool engine_calls = argc > 1 && std::string_view(argv[1]) == "--engine";
  if (engine_calls) {
    argv[1] = argv[0];
  }
  const auto counts = orrery::bench::parse_counts(argc - engine_calls, argv + engine_calls);
  if (!counts) {
    return 2;
  }
  // The toolkit owns the application object.
  wxApp::SetInstance(new EchoApp(*counts, engine_calls));
  int wx_argc = 1;
  return wxEntry(wx_argc, argv);
}
