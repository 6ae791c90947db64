/*
 * Tests saving, parsing and restoring the main window's geometry against FakeWindow, a window
 * whose reads come from its fields and whose changes are recorded as strings. The fixture points
 * HOME at a fresh temporary folder, so the state file sits under that folder for each test. Saving
 * is checked byte for byte against the expected JSON, including unit conversion by the scale
 * factor. Parsing is checked against lists of accepted and refused texts. Restoring is checked
 * through the exact order of the recorded set calls, and event handling through whether the file
 * is written again.
 */
#include "window_state.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using framework::LogicalRect;
using framework::PhysicalPosition;
using framework::PhysicalSize;
using framework::WindowEvent;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Records what is done to it; reads answer from its fields, or fail when they are empty.
class FakeWindow : public GeometryWindow {
 public:
  // By default the fake reads as scale 1, 1000x700 at 10,20, windowed, with one 1920x1080 work
  // area at the origin; a test resets an optional to make that read fail.
  std::optional<double> scale = 1.0;
  std::optional<PhysicalPosition> position = PhysicalPosition{10, 20};
  std::optional<PhysicalSize> size = PhysicalSize{1000, 700};
  std::optional<bool> full_screen = false;
  std::vector<LogicalRect> work_areas = {{0, 0, 1920, 1080}};
  // Every change request is recorded in call order, even though each one fails.
  std::vector<std::string> calls;

  Result<double> scale_factor() const override { return or_fail(scale); }
  Result<PhysicalPosition> outer_position() const override { return or_fail(position); }
  Result<PhysicalSize> outer_size() const override { return or_fail(size); }
  Result<bool> is_full_screen() const override { return or_fail(full_screen); }
  // This read never fails; an empty vector is the only way to show no monitors.
  Result<std::vector<LogicalRect>> monitor_work_areas() const override { return work_areas; }
  Result<void> set_size(double width, double height) override {
    return record(fmt::format("size {}x{}", width, height));
  }
  Result<void> set_position(double x, double y) override {
    return record(fmt::format("position {},{}", x, y));
  }
  Result<void> center() override { return record("center"); }
  Result<void> set_full_screen(bool on) override { return record(on ? "full screen" : "windowed"); }
  Result<void> hide() override { return record("hide"); }

 private:
  // An empty optional becomes a "cannot read" failure; otherwise its value is returned.
  template <class T>
  static Result<T> or_fail(const std::optional<T>& value) {
    if (!value) {
      return fail("cannot read");
    }
    return *value;
  }
  // Every change fails, as a window that is going away would; callers must carry on.
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    return fail("window not found");
  }
};

// Members are built in declaration order, so the temporary folder exists before HOME and the file
// path are taken from it. They are destroyed in reverse order, so HOME is restored before the
// folder is removed.
class WindowStateFileTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  fs::path file = home.path() / ".orrery" / "desktop-window-state.json";

  void write_state(const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
  }
};

// At scale 1.5 the physical size 1920x1200 is saved as 1280x800, and the position 150,75 is saved
// as 100,50.
TEST_F(WindowStateFileTest, SavesLogicalUnitsInTheExactLayout) {
  FakeWindow window;
  window.scale = 1.5;
  window.size = PhysicalSize{1920, 1200};
  window.position = PhysicalPosition{150, 75};
  save_window_state(window);

  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"version\": 2,\n"
            "  \"x\": 100.0,\n"
            "  \"y\": 50.0,\n"
            "  \"width\": 1280.0,\n"
            "  \"height\": 800.0,\n"
            "  \"is_full_screen\": false\n"
            "}");
  // The save goes through a temporary file beside the target, and that file must not remain
  // afterwards.
  EXPECT_FALSE(fs::exists(file.parent_path() / "desktop-window-state.json.tmp"));
}

// With the scale and size unreadable, the position is still written, here as -1920.0. Width and
// height become null, and an unreadable full-screen flag is written as false.
TEST_F(WindowStateFileTest, UnreadableFactsAreSavedAsNullAndFalse) {
  FakeWindow window;
  window.scale.reset();
  window.size.reset();
  window.position = PhysicalPosition{-1920, 0};
  window.full_screen.reset();
  save_window_state(window);
  EXPECT_EQ(read_file(file),
            "{\n  \"version\": 2,\n  \"x\": -1920.0,\n  \"y\": 0.0,\n  \"width\": null,\n"
            "  \"height\": null,\n  \"is_full_screen\": false\n}");
}

// An infinite width is written as null and read back as nullopt. 853.3333333333334 is written with
// just enough digits to read back as the same double.
TEST(WindowStateJson, WritesShortestRoundTripNumbersAndNullForNonFinite) {
  const WindowState state{.version = 2,
                          .x = 100.25,
                          .y = 0.1,
                          .width = std::numeric_limits<double>::infinity(),
                          .height = 853.3333333333334,
                          .is_full_screen = true};
  const auto text = window_state_json(state);
  EXPECT_EQ(text,
            "{\n  \"version\": 2,\n  \"x\": 100.25,\n  \"y\": 0.1,\n  \"width\": null,\n"
            "  \"height\": 853.3333333333334,\n  \"is_full_screen\": true\n}");
  auto read = parse_window_state(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->height, 853.3333333333334);
  EXPECT_EQ(read->width, std::nullopt);
}

TEST(WindowStateParse, ReadsTheAcceptedForms) {
  struct Case {
    std::string text;
    WindowState expected;
  };
  // The accepted texts cover keys in any order, nulls and missing keys taking default values, an
  // empty object, a version up to 4294967295, exponent notation, unknown keys ignored even when
  // repeated, and whitespace around the object.
  const std::vector<Case> cases = {
      {R"({"version":2,"x":100.0,"y":50.0,"width":1280.0,"height":800.0,"is_full_screen":true})",
       {2, 100.0, 50.0, 1280.0, 800.0, true}},
      {R"({"is_full_screen":false,"height":600,"width":900,"y":-20,"x":-1920,"version":3})",
       {3, -1920.0, -20.0, 900.0, 600.0, false}},
      {R"({"x":null,"y":null,"width":null,"height":null})", {}},
      {"{}", {}},
      {R"({"version":4294967295,"width":1e3})", {4294967295u, {}, {}, 1000.0, {}, false}},
      {R"({"version":2,"note":"hi","extra":{"a":[1,{"b":2}]},"extra":true})",
       {2, {}, {}, {}, {}, false}},
      {" \n{\"version\": 2}\n\t ", {2, {}, {}, {}, {}, false}},
  };
  for (const auto& c : cases) {
    const auto read = parse_window_state(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(WindowStateParse, RefusesEverythingElse) {
  // The refused texts cover non-objects, repeated known keys, a version that is negative, written
  // with a fraction (even 2.0), above 4294967295, or not a number, coordinates of the wrong type
  // or out of double range, a full-screen flag other than true or false, text after the object,
  // and a trailing comma.
  const std::vector<std::string> cases = {
      "",
      "not json",
      "[]",
      "\"version\"",
      "2",
      "null",
      R"({"version":2,"x":1,"x":2})",
      R"({"version":2,"version":2})",
      R"({"version":-1})",
      R"({"version":2.0})",
      R"({"version":2.5})",
      R"({"version":4294967296})",
      R"({"version":"2"})",
      R"({"version":null})",
      R"({"x":"100"})",
      R"({"y":true})",
      R"({"width":[1280]})",
      R"({"height":{}})",
      R"({"x":1e400})",
      R"({"is_full_screen":null})",
      R"({"is_full_screen":1})",
      R"({"is_full_screen":"true"})",
      R"({"version":2} x)",
      R"({"version":2}{})",
      R"({"version":2,})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_window_state(text).ok()) << text;
  }
}

// Holds the file text written before restoring (nullopt for no file) and the exact set calls
// expected in order.
struct RestoreCase {
  std::string name;
  std::optional<std::string> file;
  std::vector<std::string> calls;
  // What is left of the file afterwards: nothing when deleted.
  bool file_stays = true;
};

TEST_F(WindowStateFileTest, RestoresSavedGeometryOrTheDefaults) {
  // These cases show a version below 2 or a missing version deleting the file and restoring the
  // defaults, while newer versions are accepted. A size below 900x600 is raised to 900x600, as
  // 500x400 becomes 900x600. A missing height falls back to the default size but keeps the
  // position, and a missing y keeps the size but centres. Full screen is applied last. A window
  // wholly outside the work area centres, while 1800,1000 with 1000x700 still overlaps the
  // 1920x1080 area and is kept.
  const std::vector<RestoreCase> cases = {
      {"no file", std::nullopt, {"size 1280x800", "center"}},
      {"saved",
       R"({"version":2,"x":100.0,"y":50.0,"width":1400.0,"height":900.0,"is_full_screen":false})",
       {"size 1400x900", "position 100,50"}},
      {"newer version",
       R"({"version":3,"x":100,"y":50,"width":1400,"height":900})",
       {"size 1400x900", "position 100,50"}},
      {"version 1 deleted",
       R"({"version":1,"x":100,"y":50,"width":1400,"height":900})",
       {"size 1280x800", "center"},
       false},
      {"no version deleted",
       R"({"x":100,"y":50,"width":1400,"height":900})",
       {"size 1280x800", "center"},
       false},
      {"too small",
       R"({"version":2,"x":0,"y":0,"width":500,"height":400})",
       {"size 900x600", "position 0,0"}},
      {"height missing",
       R"({"version":2,"x":0,"y":0,"width":1400,"height":null})",
       {"size 1280x800", "position 0,0"}},
      {"y missing",
       R"({"version":2,"x":100,"y":null,"width":1000,"height":700})",
       {"size 1000x700", "center"}},
      {"full screen last",
       R"({"version":2,"x":5,"y":6,"width":1000,"height":700,
                                "is_full_screen":true})",
       {"size 1000x700", "position 5,6", "full screen"}},
      {"text after the brace moved aside",
       R"({"version":2,"x":5,"y":6,"width":1000,"height":700} trailing)",
       {"size 1280x800", "center"},
       false},
      {"off every monitor",
       R"({"version":2,"x":5000,"y":4000,"width":1000,"height":700})",
       {"size 1000x700", "center"}},
      {"mostly off the monitor but reachable",
       R"({"version":2,"x":1800,"y":1000,"width":1000,"height":700})",
       {"size 1000x700", "position 1800,1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder first keeps a file, or a moved-aside copy, from one case out of the
    // next.
    fs::remove_all(file.parent_path());
    if (c.file) {
      write_state(*c.file);
    }
    FakeWindow window;
    // Every set call fails in the fake, yet the full list of calls is still expected, so restoring
    // goes on after each failed change.
    restore_window_state(window);
    EXPECT_EQ(window.calls, c.calls);
    if (c.file) {
      // A file that is absent afterwards covers both outcomes, deleted and moved aside.
      EXPECT_EQ(fs::exists(file), c.file_stays);
      if (c.file_stays) {
        EXPECT_EQ(read_file(file), *c.file);
      }
    }
  }
}

// A directory at the file's path cannot be parsed. Restoring still gives the defaults, renames the
// directory with its contents to the file name plus ".corrupt." and a suffix, and logs the path.
TEST_F(WindowStateFileTest, AFolderInPlaceOfTheFileGivesTheDefaultsWithoutThrowing) {
  const test::LogCapture log;
  fs::create_directories(file / "inside");
  FakeWindow window;
  restore_window_state(window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"size 1280x800", "center"}));
  // The folder is kept, moved aside with what it holds, and the log names it.
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    kept = kept ||
           (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt.") &&
            fs::is_directory(entry.path() / "inside"));
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(log.contains(file.string()));
}

TEST_F(WindowStateFileTest, NegativePositionOnAMonitorLeftOfThePrimaryIsKept) {
  write_state(R"({"version":2,"x":-1800,"y":-100,"width":1200,"height":800})");
  FakeWindow window;
  // The second work area spans x from -1920 to 0 and starts at y -200, so -1800,-100 lies on it
  // and is applied unchanged.
  window.work_areas = {{0, 0, 1920, 1080}, {-1920, -200, 1920, 1080}};
  restore_window_state(window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"size 1200x800", "position -1800,-100"}));
}

// Saving at scale 2 turns 2800x1800 at -400,200 into 1400x900 at -200,100. Restoring on a window
// at scale 1 with the same work area applies those values, then full screen.
TEST_F(WindowStateFileTest, SavedStateRestoresAtTheSamePlace) {
  FakeWindow saved;
  saved.scale = 2.0;
  saved.size = PhysicalSize{2800, 1800};
  saved.position = PhysicalPosition{-400, 200};
  saved.full_screen = true;
  saved.work_areas = {{-1000, 0, 1000, 800}};
  save_window_state(saved);

  FakeWindow next;
  next.work_areas = saved.work_areas;
  restore_window_state(next);
  EXPECT_EQ(next.calls,
            (std::vector<std::string>{"size 1400x900", "position -200,100", "full screen"}));
}

TEST(WindowStateHome, WithoutHomeNothingIsReadOrWritten) {
  // Both an unset HOME and an empty HOME count as no home.
  for (const std::optional<std::string>& home : {std::optional<std::string>{}, {""}}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(window_state_path(), std::nullopt);
    FakeWindow window;
    restore_window_state(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"size 1280x800", "center"}));
    save_window_state(window);
    // The check is relative to the current directory, where a relative path would have put the
    // folder if there were no home.
    EXPECT_FALSE(fs::exists(".orrery"));
  }
}

TEST_F(WindowStateFileTest, FailedSaveLeavesThePreviousFile) {
  const std::string previous = R"({"version":2,"x":1,"y":2,"width":1000,"height":700})";
  write_state(previous);
  // The temporary file's name is taken by a folder, so it cannot be written.
  fs::create_directories(file.parent_path() / "desktop-window-state.json.tmp");
  FakeWindow window;
  save_window_state(window);
  EXPECT_EQ(read_file(file), previous);
}

TEST_F(WindowStateFileTest, MovesAndResizesSaveAndTheCloseButtonHides) {
  FakeWindow window;
  window.position = PhysicalPosition{300, 200};

  WindowEvent moved{.kind = WindowEvent::Kind::moved};
  // A move saves the new position, here 300.0 at scale 1, and makes no change to the window.
  on_main_window_event(window, moved);
  EXPECT_NE(read_file(file).find("\"x\": 300.0"), std::string::npos);
  EXPECT_TRUE(window.calls.empty());

  window.size = PhysicalSize{1100, 750};
  WindowEvent resized{.kind = WindowEvent::Kind::resized};
  on_main_window_event(window, resized);
  EXPECT_NE(read_file(file).find("\"width\": 1100.0"), std::string::npos);

  fs::remove(file);
  // The close request is prevented, the state is saved again (the file was removed just before to
  // show this), and the window is only hidden.
  WindowEvent close{.kind = WindowEvent::Kind::close_requested, .can_prevent_close = true};
  on_main_window_event(window, close);
  EXPECT_TRUE(close.close_prevented);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
}

TEST_F(WindowStateFileTest, MovesAndResizesThatChangeNothingWriteNothing) {
  // What the restore and the first show report: the geometry just applied.
  FakeWindow window;
  // The first resize and move that follow a restore write no file here.
  restore_window_state(window);
  WindowEvent resized{.kind = WindowEvent::Kind::resized};
  on_main_window_event(window, resized);
  WindowEvent moved{.kind = WindowEvent::Kind::moved};
  on_main_window_event(window, moved);
  EXPECT_FALSE(fs::exists(file));

  window.position = PhysicalPosition{40, 60};
  on_main_window_event(window, moved);
  ASSERT_TRUE(fs::exists(file));
  const auto written = fs::last_write_time(file);
  // Back-dating the file by an hour makes a rewrite visible even on a file system with coarse
  // timestamps.
  fs::last_write_time(file, written - std::chrono::hours(1));
  on_main_window_event(window, moved);
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1)) << "written again";

  // A real change is written.
  window.size = PhysicalSize{1200, 800};
  on_main_window_event(window, resized);
  EXPECT_NE(read_file(file).find("\"width\": 1200.0"), std::string::npos);
}

}  // namespace
}  // namespace orrery
