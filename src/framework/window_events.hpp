#pragma once

#include <functional>

namespace orrery::framework {

// What happened to a window, as its event handlers see it.
struct WindowEvent {
  enum class Kind { moved, resized, close_requested };

  Kind kind = Kind::moved;
  // A forced close (the window is being destroyed regardless) cannot be held.
  bool can_prevent_close = false;
  bool close_prevented = false;

  // Keeps the window open after a close request; the handler decides what happens instead.
  void prevent_close() {
    if (kind == Kind::close_requested && can_prevent_close) {
      close_prevented = true;
    }
  }
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

}  // namespace orrery::framework
