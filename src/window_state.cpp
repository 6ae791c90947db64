/*
 * Remembers the main window's geometry across runs in a JSON file under HOME. At start,
 * restore_window_state loads the file, clamps the size, keeps a saved position only if it overlaps
 * a monitor work area, applies it, and records the geometry read back from the window in
 * known_state. The event handler then saves on move and resize only when the serialized geometry
 * differs from that record, and saves unconditionally on a close request, which hides the window
 * instead of closing it. A file that could not be read or set aside blocks writing for the rest of
 * the run.
 */
#include "window_state.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/core.h>

#include "common/json_text.hpp"
#include "common/kept_file.hpp"
#include "framework/app.hpp"
#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view main_label = "main";
constexpr std::string_view file_name = "desktop-window-state.json";
constexpr std::string_view temp_file_name = "desktop-window-state.json.tmp";

// A saved position is used only when at least this much of the window lands on a monitor, so a
// window remembered on a monitor that is gone does not open out of reach.
constexpr double min_visible_width = 100;
constexpr double min_visible_height = 50;

// Cleared when the saved file could not be read at start: it is kept for this run.
std::atomic<bool> may_write_state{true};

// The file's text as this run last restored or wrote it (main thread). The restore and the first
// show report moves and resizes that change nothing; writing for them would put a durable write
// on the start road.
struct KnownState {
  fs::path path;
  std::string text;
};
std::optional<KnownState> known_state;

// Converts physical outer size and position to logical units by dividing by the scale factor, or
// by 1.0 when it cannot be read; a read that fails leaves its members unset, so they are written
// as null. Example: 2560x1600 at scale 2 becomes 1280x800.
WindowState current_state(const GeometryWindow& window) {
  WindowState state;
  state.version = window_state_version;
  const auto scale_read = window.scale_factor();
  const double scale = scale_read ? *scale_read : 1.0;
  if (const auto size = window.outer_size()) {
    state.width = size->width / scale;
    state.height = size->height / scale;
  }
  if (const auto at = window.outer_position()) {
    state.x = at->x / scale;
    state.y = at->y / scale;
  }
  if (const auto full = window.is_full_screen()) {
    state.is_full_screen = *full;
  }
  return state;
}

bool lands_on_a_monitor(double x, double y, double width, double height,
                        const std::vector<framework::LogicalRect>& areas) {
  for (const auto& area : areas) {
    // Overlap on each axis with one work area; disjoint ranges give a negative value. Example: x
    // 1800 and width 1280 against an area from 0 to 1920 shows 120, enough. A window narrower than
    // the threshold must lie wholly within the area on that axis.
    const double visible_width = std::min(x + width, area.x + area.width) - std::max(x, area.x);
    const double visible_height = std::min(y + height, area.y + area.height) - std::max(y, area.y);
    if (visible_width >= std::min(min_visible_width, width) &&
        visible_height >= std::min(min_visible_height, height)) {
      return true;
    }
  }
  return false;
}

// The saved state to apply, or nothing for the defaults.
std::optional<WindowState> load_saved_state() {
  const auto path = window_state_path();
  if (!path) {
    return std::nullopt;
  }
  const auto read = read_kept_file(*path, logging::target::root);
  // A missing file is not a failure, so writing stays allowed; only a failed read keeps the file
  // as it is for this run.
  may_write_state = read.outcome != platform::ReadOutcome::Failed;
  if (read.outcome != platform::ReadOutcome::Read) {
    return std::nullopt;
  }
  if (const auto problem = json_text_problem(read.text)) {
    // Damaged text is moved aside; writing stays allowed only when set_aside returns true, so a
    // file that could not be moved is not overwritten.
    may_write_state = set_aside(*path, logging::target::root, *problem);
    return std::nullopt;
  }
  auto state = parse_window_state(read.text);
  if (!state) {
    may_write_state = set_aside(*path, logging::target::root, state.error());
    return std::nullopt;
  }
  // A file in an older format is deleted and the defaults are used; writing stays allowed.
  if (state->version < window_state_version) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::nullopt;
  }
  return std::move(*state);
}

// The real main window, looked up by label at every call.
class MainWindow final : public GeometryWindow {
 public:
  explicit MainWindow(framework::Window window) : m_window(std::move(window)) {}

  Result<double> scale_factor() const override { return m_window.scale_factor(); }
  Result<framework::PhysicalPosition> outer_position() const override {
    return m_window.outer_position();
  }
  Result<framework::PhysicalSize> outer_size() const override { return m_window.outer_size(); }
  Result<bool> is_full_screen() const override { return m_window.is_full_screen(); }
  Result<std::vector<framework::LogicalRect>> monitor_work_areas() const override {
    return m_window.monitor_work_areas();
  }
  Result<void> set_size(double width, double height) override {
    return m_window.set_size(width, height);
  }
  Result<void> set_position(double x, double y) override { return m_window.set_position(x, y); }
  Result<void> center() override { return m_window.center(); }
  Result<void> set_full_screen(bool full_screen) override {
    return m_window.set_full_screen(full_screen);
  }
  Result<void> hide() override { return m_window.hide(); }

 private:
  framework::Window m_window;
};

}  // namespace

std::optional<fs::path> window_state_path() {
  const auto home = platform::home_env();
  if (!home) {
    return std::nullopt;
  }
  return fs::path(*home) / ".orrery" / file_name;
}

void restore_window_state(GeometryWindow& window) {
  const auto saved = load_saved_state();
  const WindowState state = saved.value_or(WindowState{});

  double width = default_window_width;
  double height = default_window_height;
  // The saved size is used only when both width and height are present, and never below 900 by
  // 600.
  if (state.width && state.height) {
    width = std::max(*state.width, min_restored_width);
    height = std::max(*state.height, min_restored_height);
  }
  std::optional<std::pair<double, double>> position;
  if (state.x && state.y) {
    // With no readable work areas, or none at all, the saved position is applied unchecked; the
    // check uses the clamped size, not the saved one.
    const auto areas = window.monitor_work_areas();
    if (!areas || areas->empty() || lands_on_a_monitor(*state.x, *state.y, width, height, *areas)) {
      position.emplace(*state.x, *state.y);
    }
  }

  (void)window.set_size(width, height);
  if (position) {
    (void)window.set_position(position->first, position->second);
  } else {
    (void)window.center();
  }
  if (state.is_full_screen) {
    (void)window.set_full_screen(true);
  }
  // Reading the geometry back from the window, rather than taking the saved values, lets the first
  // moved and resized events match it when nothing changed.
  if (const auto path = window_state_path()) {
    known_state = KnownState{*path, window_state_json(current_state(window))};
  }
}

void save_window_state(const GeometryWindow& window, bool always) {
  const auto path = window_state_path();
  if (!path || !may_write_state) {
    return;
  }
  auto text = window_state_json(current_state(window));
  // The path is compared too, so after HOME changes even identical text is written.
  if (!always && known_state && known_state->path == *path && known_state->text == text) {
    return;
  }
  // Writes through desktop-window-state.json.tmp in the same folder; on failure known_state is
  // left as it was, so the next event tries again.
  if (const auto failed =
          platform::write_file_durably(*path, path->parent_path() / temp_file_name, text)) {
    logging::warn(logging::target::root, "window state: cannot write {}: {}", path->string(),
                  failed.message());
    return;
  }
  known_state = KnownState{*path, std::move(text)};
}

void on_main_window_event(GeometryWindow& window, framework::WindowEvent& event) {
  switch (event.kind) {
    case framework::WindowEvent::Kind::moved:
    case framework::WindowEvent::Kind::resized:
      save_window_state(window, false);
      break;
    case framework::WindowEvent::Kind::close_requested:
      // The close is cancelled and the window only hidden; its geometry is read for the save
      // before hide runs.
      event.prevent_close();
      save_window_state(window);
      (void)window.hide();
      break;
  }
}

void restore_window_state(const framework::AppHandle& app) {
  // Without a window labelled main, nothing is restored.
  if (auto main = app.get_window(main_label)) {
    MainWindow window(std::move(*main));
    restore_window_state(window);
  }
}

void register_window_state_handler(const framework::AppHandle& app) {
  auto main = app.get_window(main_label);
  if (!main) {
    return;
  }
  (void)main->on_window_event([window = *main](framework::WindowEvent& event) {
    MainWindow target(window);
    on_main_window_event(target, event);
  });
}

}  // namespace orrery
