#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "framework/window_events.hpp"
#include "framework/window_geometry.hpp"

namespace orrery::framework {

class AppCore;

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window found by label. It holds no pointer to the native window: every operation looks the
// label up again and fails with "window not found" once the window is gone. Main thread only.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label)
      : m_core(std::move(core)), m_label(std::move(label)) {}

  const std::string& label() const { return m_label; }
  bool exists() const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  Result<void> close() const;
  Result<void> navigate(const std::string& url) const;
  Result<std::string> url() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<WindowGeometry> geometry() const;
  Result<std::string> title() const;

  // Outer frame geometry (window_geometry.cpp). Setters take logical units.
  Result<double> scale_factor() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  Result<bool> is_full_screen() const;
  Result<void> set_size(double width, double height) const;
  Result<void> set_position(double x, double y) const;
  Result<void> center() const;
  Result<void> set_full_screen(bool full_screen) const;
  // The usable area of every monitor (without panels and docks), in logical units.
  Result<std::vector<LogicalRect>> monitor_work_areas() const;

  // Calls `handler` on the main thread at each move, resize and close request of this window
  // for as long as it lives (window_events.cpp).
  Result<void> on_window_event(WindowEventHandler handler) const;

 private:
  std::shared_ptr<AppCore> m_core;
  std::string m_label;
};

}  // namespace orrery::framework
