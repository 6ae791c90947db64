#include "framework/display_loss.hpp"

#include <unistd.h>

#include "framework/exit_watchdog.hpp"
#include "framework/page_boundary/top_navigation_filter.hpp"
#include "logging.hpp"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace orrery::framework {
namespace {

XIOErrorHandler toolkit_handler = nullptr;

int on_display_lost(Display* display) {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  logging::error(logging::target::root, "lost the connection to the display {}; exiting",
                 name != nullptr ? name : "");
  // Xlib ends the process once this handler returns, and the toolkit's own ends it at once, so
  // nothing comes back to the end of the run: the exit's stop of the runtime and its sweep run
  // here, on a thread of their own that needs no display, within the exit's bound.
  arm_exit_watchdog(1);
  exit_step("the stop after losing the display");
  (void)finish_exit_stop();
  remove_page_rules();
  if (toolkit_handler != nullptr) {
    return toolkit_handler(display);
  }
  ::_exit(1);
}

}  // namespace

void log_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    toolkit_handler = XSetIOErrorHandler(on_display_lost);
  }
}

}  // namespace orrery::framework
