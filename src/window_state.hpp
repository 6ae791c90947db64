#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/window_events.hpp"
#include "framework/window_geometry.hpp"

namespace orrery::framework {
class AppHandle;
}

namespace orrery {

// The main window's remembered geometry, in logical units.
struct WindowState {
  std::uint32_t version = 0;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  bool is_full_screen = false;

  bool operator==(const WindowState&) const = default;
};

inline constexpr std::uint32_t window_state_version = 2;
inline constexpr double default_window_width = 1280;
inline constexpr double default_window_height = 800;
inline constexpr double min_restored_width = 900;
inline constexpr double min_restored_height = 600;

// The exact file text: two-space indentation, members in a fixed order, numbers always with a
// fraction (1280.0), anything not finite as null, no line break at the end.
std::string window_state_json(const WindowState& state);
// Strict reading: an object with known members at most once and of the right type, nothing but
// white space after it. Missing members take their defaults; unknown ones are ignored.
Result<WindowState> parse_window_state(std::string_view text);

// $HOME/.orrery/desktop-window-state.json; nothing without HOME.
std::optional<std::filesystem::path> window_state_path();

// What the geometry logic needs of a window: the main window in the program, a fake in tests.
class GeometryWindow {
 public:
  virtual ~GeometryWindow() = default;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<framework::PhysicalPosition> outer_position() const = 0;
  virtual Result<framework::PhysicalSize> outer_size() const = 0;
  virtual Result<bool> is_full_screen() const = 0;
  virtual Result<std::vector<framework::LogicalRect>> monitor_work_areas() const = 0;
  virtual Result<void> set_size(double width, double height) = 0;
  virtual Result<void> set_position(double x, double y) = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> set_full_screen(bool full_screen) = 0;
  virtual Result<void> hide() = 0;
};

// Applies the remembered geometry, or the defaults; every failure is silent.
void restore_window_state(GeometryWindow& window);
// Writes the window's current geometry through a temporary file; every failure is silent. Unless
// `always`, a geometry this run already read back from the window after restoring it, or
// wrote, is not written again.
void save_window_state(const GeometryWindow& window, bool always = true);
// Saves on move and resize when the geometry changed; a close request saves and hides the window.
void on_main_window_event(GeometryWindow& window, framework::WindowEvent& event);

// For the setup routine, on the main thread: the same for the window labelled "main", when there
// is one. Register the handler after the restore.
void restore_window_state(const framework::AppHandle& app);
void register_window_state_handler(const framework::AppHandle& app);

}  // namespace orrery
