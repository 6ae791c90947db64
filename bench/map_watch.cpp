// Waits until a top-level window with the given title is mapped and prints the wall-clock time
// of its MapNotify in nanoseconds. Prints "ready" once it listens, so a caller can start the
// program it watches only then. Without a window manager, top-level windows are the root's
// children, so the root's substructure events carry every map.
// Usage: bench-map-watch <title> [timeout-seconds]

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long rest = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &rest, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-map-watch <title> [timeout-seconds]\n");
    return 2;
  }
  const std::string wanted = argv[1];
  const int timeout_s = argc > 2 ? std::atoi(argv[2]) : 60;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench-map-watch: cannot open the display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  const long long deadline = now_ns() + static_cast<long long>(timeout_s) * 1'000'000'000;
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  while (now_ns() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && window_title(display, event.xmap.window) == wanted) {
        std::printf("%lld\n", now_ns());
        return 0;
      }
    }
    poll(&connection, 1, 100);
  }
  std::fprintf(stderr, "bench-map-watch: no window \"%s\" was mapped\n", wanted.c_str());
  return 1;
}
