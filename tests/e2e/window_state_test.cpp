// The real program under Xvfb (no window manager): the main window's geometry across runs and
// its close button.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

// The exact title of the main window; window_id anchors it with ^ and $, so a window whose title
// only contains these words does not match.
constexpr const char* title = "Zezud Loom";

// Runs a shell command and returns all it wrote to standard output. If the pipe cannot be opened
// the result is empty, and the exit status is dropped, so callers judge success by the text alone.
std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    // Reads 4096-byte chunks until fread returns zero, at end of output or on a read error.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    ::pclose(pipe);
  }
  return out;
}

// The defaulted == compares all five fields, so a geometry wait succeeds only when the mapped
// state matches as well as the position and size.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool mapped = false;
  bool operator==(const Geometry&) const = default;
};

// Prints as WIDTHxHEIGHT+X+Y plus the mapped state, e.g. "1280x800+320+140 mapped", for failure
// messages.
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y
             << (g.mapped ? " mapped" : " unmapped");
}

// Empty output means no window has the title yet. stoul parses only the leading digits, so with
// several matching windows the first listed id is used.
std::optional<unsigned long> window_id() {
  const auto out = capture(std::string("xdotool search --name '^") + title + "$' 2>/dev/null");
  if (out.empty()) {
    return std::nullopt;
  }
  return std::stoul(out);
}

std::optional<Geometry> geometry_of(const std::string& xwininfo_args) {
  const auto out = capture("xwininfo " + xwininfo_args + " 2>/dev/null");
  const auto field = [&](const std::string& name) -> std::optional<int> {
    std::smatch match;
    // The pattern allows a minus sign because xwininfo reports negative absolute coordinates for a
    // window partly off the screen.
    if (std::regex_search(out, match, std::regex(name + ":\\s+(-?\\d+)"))) {
      return std::stoi(match[1]);
    }
    return std::nullopt;
  };
  const auto x = field("Absolute upper-left X");
  const auto y = field("Absolute upper-left Y");
  const auto width = field("Width");
  const auto height = field("Height");
  // Any missing field, as when the window is gone or xwininfo failed, gives nullopt rather than a
  // partial geometry.
  if (!x || !y || !width || !height) {
    return std::nullopt;
  }
  // Counts as mapped only when xwininfo reports IsViewable; both IsUnmapped and IsUnviewable give
  // false.
  return Geometry{*x, *y, *width, *height, out.find("IsViewable") != std::string::npos};
}

std::optional<Geometry> window_geometry() {
  const auto id = window_id();
  if (!id) {
    return std::nullopt;
  }
  return geometry_of("-id " + std::to_string(*id));
}

// Where the toolkit centres a window of the default size on the screen the test runs on.
Geometry default_geometry() {
  // If the root window cannot be read, the check fails but a geometry is still returned. On a
  // 1920x1080 screen: (1920-1280)/2 = 320 and (1080-800)/2 = 140, giving 1280x800+320+140. On a
  // screen smaller than 1280x800, max keeps the corner at 0.
  const auto screen = geometry_of("-root");
  EXPECT_TRUE(screen);
  const int width = screen ? screen->width : 0;
  const int height = screen ? screen->height : 0;
  return {std::max(0, (width - 1280) / 2), std::max(0, (height - 800) / 2), 1280, 800, true};
}

// Builds e.g. "xdotool windowmove 4194305 300 200"; a and b are the action's two numbers, a
// position or a size.
std::string xdotool(unsigned long window, const std::string& action, int a, int b) {
  return "xdotool " + action + " " + std::to_string(window) + " " + std::to_string(a) + " " +
         std::to_string(b);
}

// Polls until the window has exactly the expected geometry or hang_bound runs out. seen keeps the
// last geometry read, so a failure message shows where the window actually was.
bool wait_for_geometry(const Geometry& expected, Geometry& seen) {
  return test::wait_until(
      [&] {
        const auto now = window_geometry();
        if (now) {
          seen = *now;
        }
        return now && *now == expected;
      },
      test::hang_bound);
}

// What the window manager sends when its close button is clicked.
void click_close_button(unsigned long window) {
  // Uses a display connection of its own and flushes before closing it, so the event leaves before
  // the connection goes away.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // Format 32 because data.l carries longs: the first holds the WM_DELETE_WINDOW atom, the second
  // the timestamp.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and propagate False, Xlib delivers the event to the client that
  // created the window, which is the program under test.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

class WindowStateE2e : public ::testing::Test {
 protected:
  // Each test gets fresh directories, so saved window state never carries over from one test to
  // the next.
  TempDir home;
  TempDir runtime;
  fs::path state_file = home.path() / ".orrery" / "desktop-window-state.json";

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-xvfb";
    // Restricts the runtime directory to its owner (mode 0700), as XDG_RUNTIME_DIR directories are
    // expected to be.
    fs::permissions(runtime.path(), fs::perms::owner_all);
  }

  // HOME, XDG_RUNTIME_DIR and LOCALAPPDATA all point into the temporary directories, so every
  // start in one test shares the same saved state.
  std::unique_ptr<Process> start() {
    return std::make_unique<Process>(
        test::binary_dir() / "orrery-desktop", std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                           {"XDG_RUNTIME_DIR", runtime.path().string()},
                                           {"LOCALAPPDATA", (home.path() / "local").string()}});
  }

  // A SIGTERM must end the program with status 0 within hang_bound.
  static void stop(Process& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(test::hang_bound), 0);
  }

  void write_state(const std::string& text) {
    fs::create_directories(state_file.parent_path());
    test::write_file(state_file, text);
  }

  // Matches the raw file text, so a fragment must copy the saved layout exactly, including its
  // spacing, newlines and ".0" numbers.
  bool wait_for_state(const std::string& fragment) {
    return test::wait_until(
        [&] { return test::read_file(state_file).find(fragment) != std::string::npos; },
        test::hang_bound);
  }
};

TEST_F(WindowStateE2e, WhereTheWindowWasMovedIsWhereItOpensNextTime) {
  Geometry seen;
  {
    auto app = start();
    // No saved state: the default size, centred.
    ASSERT_TRUE(wait_for_geometry(default_geometry(), seen)) << seen;
    const auto id = window_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(std::system(xdotool(*id, "windowmove", 300, 200).c_str()), 0);
    // The move must be saved before the resize is sent, so each change is shown to be written on
    // its own.
    ASSERT_TRUE(wait_for_state("\"x\": 300.0,\n  \"y\": 200.0")) << test::read_file(state_file);
    ASSERT_EQ(std::system(xdotool(*id, "windowsize", 1000, 700).c_str()), 0);
    ASSERT_TRUE(wait_for_state("\"width\": 1000.0,\n  \"height\": 700.0"))
        << test::read_file(state_file);
    stop(*app);
  }
  // The same home directory as the first run, so this start reads the state that run saved.
  auto again = start();
  EXPECT_TRUE(wait_for_geometry({300, 200, 1000, 700, true}, seen)) << seen;
  stop(*again);
}

TEST_F(WindowStateE2e, ASavedSizeBelowTheMinimumOpensAtTheMinimum) {
  write_state(R"({"version":2,"x":100,"y":50,"width":500,"height":400,"is_full_screen":false})");
  auto app = start();
  Geometry seen;
  // The minimum is the page's area; the menu bar (25 px under the test display's theme) sits
  // above it, inside the window.
  EXPECT_TRUE(wait_for_geometry({100, 50, 900, 625, true}, seen)) << seen;
  stop(*app);
}

TEST_F(WindowStateE2e, CloseButtonHidesTheMainWindowAndTheProgramKeepsRunning) {
  auto app = start();
  Geometry seen;
  ASSERT_TRUE(wait_for_geometry(default_geometry(), seen)) << seen;
  // Removed only after the window has appeared, so the file existing again below shows that the
  // close button writes the state.
  fs::remove(state_file);
  const auto id = window_id();
  ASSERT_TRUE(id);

  // A slow (sanitized) start may still be settling the window; ask again until it is hidden.
  EXPECT_TRUE(test::wait_until(
      [&] {
        // Each outer round sends the close request again and waits up to 2 s for the window to be
        // unmapped. The loop also ends if the program exits; the running check below then fails.
        click_close_button(*id);
        const bool hidden = test::wait_until(
            [] {
              const auto g = window_geometry();
              return g && !g->mapped;
            },
            2s);
        return hidden || !app->running();
      },
      test::hang_bound));
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(state_file); }, test::hang_bound));
  // A further second, so an exit that follows the hiding shows up in running().
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app->running()) << app->stderr_text();

  // A second start hands over to this one, which shows the window again.
  auto second = start();
  EXPECT_EQ(second->wait(test::hang_bound), 0);
  EXPECT_TRUE(test::wait_until(
      [] {
        const auto g = window_geometry();
        return g && g->mapped;
      },
      test::hang_bound));
  stop(*app);
}

int visible_windows() {
  // Counts the newline-ended ids of all visible windows of any name; an open menu shows up as one
  // more window.
  const auto ids = capture("xdotool search --onlyvisible --name '' 2>/dev/null");
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

// --sync waits until the window has the focus before the keys are sent, so the keys reach it.
void press(unsigned long window, const std::string& keys) {
  capture("xdotool windowfocus --sync " + std::to_string(window) + " 2>/dev/null; xdotool key " +
          keys);
}

TEST_F(WindowStateE2e, FullScreenKeepsTheMenuAndF11AndTheMenuItemBringTheWindowBack) {
  auto app = start();
  Geometry seen;
  const auto windowed = default_geometry();
  ASSERT_TRUE(wait_for_geometry(windowed, seen)) << seen;
  const auto id = window_id();
  ASSERT_TRUE(id);
  const auto screen = geometry_of("-root");
  ASSERT_TRUE(screen);
  // Without a window manager the toolkit places a full-screen window itself: at the screen's
  // size, though not always at its corner.
  const auto covers_screen = [&] {
    const auto g = window_geometry();
    // Checks only the size against the screen, with >=, since the full-screen window may not sit
    // at the screen's corner.
    return g && g->width >= screen->width && g->height >= screen->height;
  };
  const auto enter = [&] {
    ASSERT_TRUE(test::wait_until(covers_screen, test::hang_bound)) << *window_geometry();
    EXPECT_TRUE(wait_for_state("\"is_full_screen\": true")) << test::read_file(state_file);
  };
  const auto leave = [&] {
    EXPECT_TRUE(wait_for_geometry(windowed, seen)) << seen;
    EXPECT_TRUE(wait_for_state("\"is_full_screen\": false")) << test::read_file(state_file);
  };

  press(*id, "F11");
  enter();
  // In full screen F10 still opens the menu, and View > Toggle Full Screen (the View menu's last
  // item) leaves it.
  const int before = visible_windows();
  press(*id, "F10");
  ASSERT_TRUE(test::wait_until([&] { return visible_windows() > before; }, test::hang_bound))
      << "F10 opened no menu";
  // Starting from the first menu, which F10 opens: three Rights reach View (Zezud Loom, File,
  // Edit, View), Up wraps to its last item, Toggle Full Screen, and Return chooses it.
  capture("xdotool key --delay 200 Right Right Right Up Return");
  leave();
  // And F11 goes in and out again.
  press(*id, "F11");
  enter();
  press(*id, "F11");
  leave();
  stop(*app);
}

}  // namespace
}  // namespace orrery
