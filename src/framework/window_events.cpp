#include "framework/window_events.hpp"

#include <memory>

#include "framework/frame_lookup.hpp"
#include "framework/last_guard.hpp"
#include "framework/webview_frame.hpp"
#include "framework/window.hpp"

namespace orrery::framework {
namespace {

// An exception must not unwind through the toolkit's event dispatch.
void deliver(const WindowEventHandler& handler, WindowEvent& event) {
  run_guarded("a window event handler", [&] { handler(event); });
}

}  // namespace

Result<void> Window::on_window_event(WindowEventHandler handler) const {
  auto frame = lookup_frame(m_core, m_label);
  if (!frame) {
    return fail(frame.error());
  }
  // The bound functors live as long as the frame, and so does the handler they share.
  auto shared = std::make_shared<WindowEventHandler>(std::move(handler));
  (*frame)->Bind(wxEVT_MOVE, [shared](wxMoveEvent& native) {
    native.Skip();
    WindowEvent event{.kind = WindowEvent::Kind::moved};
    deliver(*shared, event);
  });
  (*frame)->Bind(wxEVT_SIZE, [shared](wxSizeEvent& native) {
    // The frame's own handler still lays out the web view.
    native.Skip();
    WindowEvent event{.kind = WindowEvent::Kind::resized};
    deliver(*shared, event);
  });
  (*frame)->Bind(wxEVT_CLOSE_WINDOW, [shared](wxCloseEvent& native) {
    WindowEvent event{.kind = WindowEvent::Kind::close_requested,
                      .can_prevent_close = native.CanVeto()};
    deliver(*shared, event);
    if (event.close_prevented) {
      native.Veto();
    } else {
      native.Skip();
    }
  });
  return {};
}

}  // namespace orrery::framework
