#pragma once

// Private to the framework: real input in a window, each press allowing one opened link.

#include <chrono>
#include <optional>

namespace orrery::framework {

class UserGestures {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a press the page may still act on it.
  static constexpr std::chrono::seconds lifetime{5};

  // A button or key press the window system delivered to the window.
  void pressed(Clock::time_point now) { m_pressed = now; }

  // Whether a press that no earlier call used happened within the lifetime; uses it.
  bool take(Clock::time_point now) {
    if (!m_pressed || now < *m_pressed || now - *m_pressed > lifetime) {
      return false;
    }
    m_pressed.reset();
    return true;
  }

 private:
  std::optional<Clock::time_point> m_pressed;
};

}  // namespace orrery::framework
