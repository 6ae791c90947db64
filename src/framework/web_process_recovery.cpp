/*
 * Reloads a window's page when the engine ends its web process, and stops reloading a page that
 * keeps ending it. attach_web_process_recovery hangs a WebProcessEnds counter on the native view
 * and connects on_terminated with a Watch. The handler only logs and posts to the main thread.
 * There, recover finds the window again by its label and either reloads the page or hands the
 * window to the application's WebProcessGiveUp record.
 */
#include "framework/web_process_recovery.hpp"

#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/page_guard.hpp"
#include "framework/webview_frame.hpp"
#include "logging.hpp"

namespace orrery::framework {
namespace {

constexpr const char* ends_data = "orrery-web-process-ends";

// The core is held weakly so a signal after the application is gone does nothing; the label, not a
// frame pointer, finds the window later.
struct Watch {
  std::weak_ptr<AppCore> core;
  std::string label;
};

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
  }
  return "unknown reason";
}

// On the main thread, after the engine's callback: the window may be gone or closing by now.
void recover(AppCore& core, const std::string& label, const std::string& reason) {
  // Looked up again by label, because the window may have closed since the signal.
  WebViewFrame* frame = core.find_window(label);
  if (frame == nullptr || core.loop_ending) {
    return;
  }
  auto* view = static_cast<WebKitWebView*>(frame->webview()->GetNativeBackend());
  auto* ends = static_cast<WebProcessEnds*>(g_object_get_data(G_OBJECT(view), ends_data));
  // A view without a counter is always reloaded.
  if (ends != nullptr && ends->note(WebProcessEnds::Clock::now())) {
    const auto why = fmt::format(
        "The page of this window stopped {} times within {} seconds; "
        "the last time {}.",
        WebProcessEnds::limit, WebProcessEnds::span.count(), reason);
    logging::error(logging::target::root,
                   "the web process of window {} ended {} times within {} s; its page is not "
                   "loaded again",
                   label, WebProcessEnds::limit, WebProcessEnds::span.count());
    // Without the record or its show callback, the window is neither reloaded nor given a failure
    // page.
    if (const auto give_up = core.handle().try_state<WebProcessGiveUp>();
        give_up && give_up->show) {
      give_up->show(label, why);
    }
    return;
  }
  reload_own_page(core, *frame->webview());
}

void on_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                   gpointer data) {
  const auto* watch = static_cast<Watch*>(data);
  run_guarded("the web process watch", [&] {
    const auto core = watch->core.lock();
    if (!core) {
      return;
    }
    logging::warn(logging::target::root,
                  "the web process of window {} ended ({}); loading its page again", watch->label,
                  reason_text(reason));
    // The closure copies what it needs rather than the Watch, which is deleted when the signal is
    // disconnected.
    core->handle().post_to_main(
        [weak = watch->core, label = watch->label, why = std::string(reason_text(reason))] {
          if (const auto app = weak.lock()) {
            run_guarded("the web process watch", [&] { recover(*app, label, why); });
          }
        });
  });
}

}  // namespace

bool WebProcessEnds::note(Clock::time_point now) {
  // Ends 60 s or more old are dropped before counting. Example: ends at 0, 30 and 70 s leave two
  // at 70 s, so the result is false; a fourth end at 80 s makes three, so it is true.
  while (!m_ends.empty() && now - m_ends.front() >= span) {
    m_ends.pop_front();
  }
  m_ends.push_back(now);
  return m_ends.size() >= limit;
}

void attach_web_process_recovery(AppCore& core, wxWebView& webview, const std::string& label) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  g_object_set_data_full(G_OBJECT(view), ends_data, new WebProcessEnds(),
                         [](gpointer data) { delete static_cast<WebProcessEnds*>(data); });
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_terminated),
      new Watch{core.weak_from_this(), label},
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace orrery::framework
