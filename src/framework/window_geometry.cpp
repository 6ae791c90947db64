/*
 * Implements Window's geometry and full-screen operations on the frame found by its label. Reads
 * go through read_frame, which returns whatever its lambda yields, and changes go through
 * change_frame, which discards it. Positions and sizes are read in physical pixels through ToPhys,
 * while monitor areas come back in logical units through ToDIP. Setters take logical values, pass
 * them through to_pixels to round and clamp them, and convert them with FromDIP.
 */
#include <algorithm>
#include <cmath>

#include <wx/display.h>

#include "framework/frame_lookup.hpp"
#include "framework/webview_frame.hpp"
#include "framework/window.hpp"

namespace orrery::framework {
namespace {

// Saved values come from a file: keep anything absurd from overflowing the toolkit's ints.
int to_pixels(double value) {
  // Worked values: 2.5e9 clamps to 1'000'000, 12.5 rounds to 13 and -12.5 to -13 because lround
  // rounds halves away from zero, and NaN or infinity gives 0.
  constexpr double limit = 1'000'000.0;
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<int>(std::lround(std::clamp(value, -limit, limit)));
}

template <class T, class Fn>
Result<T> read_frame(const std::shared_ptr<AppCore>& core, const std::string& label, Fn fn) {
  auto frame = lookup_frame(core, label);
  if (!frame) {
    return fail(frame.error());
  }
  return fn(**frame);
}

template <class Fn>
Result<void> change_frame(const std::shared_ptr<AppCore>& core, const std::string& label, Fn fn) {
  auto frame = lookup_frame(core, label);
  if (!frame) {
    return fail(frame.error());
  }
  fn(**frame);
  return {};
}

}  // namespace

// The toolkit's own units are logical on GTK and physical on Windows; its To/From conversions
// hide the difference.

Result<double> Window::scale_factor() const {
  // The factor belongs to this window, so it can differ between windows on monitors with different
  // scaling.
  return read_frame<double>(m_core, m_label,
                            [](const WebViewFrame& f) { return f.GetDPIScaleFactor(); });
}

Result<PhysicalPosition> Window::outer_position() const {
  return read_frame<PhysicalPosition>(m_core, m_label, [](const WebViewFrame& f) {
    const wxPoint at = f.ToPhys(f.GetPosition());
    return PhysicalPosition{at.x, at.y};
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return read_frame<PhysicalSize>(m_core, m_label, [](const WebViewFrame& f) {
    const wxSize size = f.ToPhys(f.GetSize());
    return PhysicalSize{size.x, size.y};
  });
}

Result<bool> Window::is_full_screen() const {
  return read_frame<bool>(m_core, m_label, [](const WebViewFrame& f) { return f.IsFullScreen(); });
}

Result<void> Window::set_size(double width, double height) const {
  return change_frame(m_core, m_label, [&](WebViewFrame& f) {
    // Each dimension is clamped and rounded on its own, so set_size(800.4, NaN) asks FromDIP for
    // 800 by 0.
    f.SetSize(f.FromDIP(wxSize(to_pixels(width), to_pixels(height))));
  });
}

Result<void> Window::set_position(double x, double y) const {
  return change_frame(m_core, m_label, [&](WebViewFrame& f) {
    f.SetPosition(f.FromDIP(wxPoint(to_pixels(x), to_pixels(y))));
  });
}

Result<void> Window::center() const {
  // A top-level window centres on the work area of the monitor it is on.
  return change_frame(m_core, m_label, [](WebViewFrame& f) { f.Centre(wxBOTH); });
}

Result<void> Window::set_full_screen(bool full_screen) const {
  // This goes through WebViewFrame's own ShowFullScreen override rather than wxFrame's.
  return change_frame(m_core, m_label,
                      [full_screen](WebViewFrame& f) { f.ShowFullScreen(full_screen); });
}

Result<std::vector<LogicalRect>> Window::monitor_work_areas() const {
  return read_frame<std::vector<LogicalRect>>(m_core, m_label, [](const WebViewFrame& f) {
    std::vector<LogicalRect> areas;
    // Every monitor is listed, not only the one the window is on. The frame is used only for unit
    // conversion, so every rectangle is converted with this window's scale.
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
      const wxRect area = wxDisplay(i).GetClientArea();
      const wxPoint at = f.ToDIP(area.GetTopLeft());
      const wxSize size = f.ToDIP(area.GetSize());
      areas.push_back(LogicalRect{static_cast<double>(at.x), static_cast<double>(at.y),
                                  static_cast<double>(size.x), static_cast<double>(size.y)});
    }
    return areas;
  });
}

}  // namespace orrery::framework
