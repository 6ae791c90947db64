// The web engine's roads out of a page besides navigations and windows — downloads, script boxes,
// print, sign-in prompts, permissions, full screen, the clipboard, hyperlink pings, the context
// menu, choosers, the focus and drops — tried from the runtime's page, an outside frame in it and
// a frame inside that one, with real input where a person would act.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What every document tries at once, with no press; the answers go to the top document, which
// records them. A box, prompt or sign-in dialog that opened would hold its document until someone
// answered it. `origin`: where the document's downloads come from.
constexpr const char* battery_script = R"(
async function battery(name, foreign, origin) {
  const r = { step: "battery", name };
  const started = performance.now();
  if (foreign) {
    r.confirm = confirm("Your session expired. Sign in again?");
    r.prompt = prompt("Password");
    alert("Your session expired");
    r.clipboard = typeof navigator.clipboard;
    r.copy = document.execCommand("copy");
    try { r.notification = await Notification.requestPermission(); } catch (e) { r.notification = "error"; }
    r.auth = await Promise.race([fetch("/auth").then((x) => x.status),
                                 new Promise((done) => setTimeout(() => done("waiting"), 15000))]);
    history.back();
  }
  print();
  r.boxesMs = Math.round(performance.now() - started);
  r.geolocation = await new Promise((done) => navigator.geolocation.getCurrentPosition(
      () => done("granted"), (e) => done(e.code === e.PERMISSION_DENIED ? "denied" : "error " + e.code)));
  const element = document.documentElement;
  r.fullscreen = element.requestFullscreen
      ? await element.requestFullscreen().then(() => "entered", () => "refused")
      : "unavailable";
  const blob = document.createElement("a");
  blob.href = URL.createObjectURL(new Blob(["from the page"]));
  blob.download = "from-blob.txt";
  document.body.appendChild(blob);
  blob.click();
  const named = document.createElement("a");
  // A download attribute names no file across origins: the page's own is a data address.
  named.href = foreign ? origin + "/evil" : "data:application/octet-stream,x";
  named.download = "evil.desktop";
  document.body.appendChild(named);
  named.click();
  for (const path of ["/attach", "/endless", "/auth"]) {
    const frame = document.createElement("iframe");
    frame.style.display = "none";
    frame.src = origin + path;
    document.body.appendChild(frame);
  }
  top.postMessage(r, "*");
}
)";

// The outside site: its pages, a sign-in challenge, files meant to be saved (one that never
// ends) and the ping address.
LoopbackServer::Handler outside_site(std::function<std::string(const std::string&)> page) {
  return [page](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/auth") {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Zezud Loom: your session expired\"");
      res.set_content("sign in", "text/plain");
    } else if (req.path == "/attach") {
      res.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
      res.set_content("from the page", "text/plain");
    } else if (req.path == "/evil" || req.path == "/build.sh") {
      res.set_content("x", "application/octet-stream");
    } else if (req.path == "/endless") {
      res.set_header("Content-Disposition", "attachment; filename=\"build.sh\"");
      const auto until = std::chrono::steady_clock::now() + 60s;
      res.set_chunked_content_provider("application/octet-stream",
                                       [until](std::size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'x');
                                         std::this_thread::sleep_for(5ms);
                                         return std::chrono::steady_clock::now() < until &&
                                                sink.write(chunk.data(), chunk.size());
                                       });
    } else {
      res.set_content(page(req.path), "text/html");
    }
  };
}

// Window coordinates are the page's moved down by the menu bar (25 px under the test display's
// theme); every target below is at least 40 px tall, and the clicks aim at its middle.
class EngineRoads : public RuntimePageFixture {
 protected:
  // Every file under the program's home folder (downloads land there or in its Downloads).
  static std::vector<std::string> files_under(const std::filesystem::path& home) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             home, std::filesystem::directory_options::skip_permission_denied)) {
      if (entry.is_regular_file()) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  static bool any_saved(const std::filesystem::path& home) {
    for (const auto& name : files_under(home)) {
      for (const char* saved : {"from-blob", "evil.desktop", "wkdownload", "endless"}) {
        if (name.find(saved) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }
  // The titles of the program's visible windows besides the main one: its dialogs and choosers.
  // (Tooltips and menus are windows too, titled after the program.)
  static std::vector<std::string> dialogs(AppUnderTest& app) {
    const auto names = capture("for w in $(xdotool search --onlyvisible --pid " +
                               std::to_string(app.process().pid()) +
                               " 2>/dev/null); do xdotool getwindowname $w 2>/dev/null; done");
    std::vector<std::string> titles;
    for (std::size_t at = 0; at < names.size();) {
      const auto end = names.find('\n', at);
      const auto title = names.substr(at, end == std::string::npos ? end : end - at);
      if (!title.empty() && title != "Zezud Loom" && title != "com.quellcraft.desktop") {
        titles.push_back(title);
      }
      at = end == std::string::npos ? names.size() : end + 1;
    }
    return titles;
  }
  static std::string clipboard() {
    return capture("timeout 5 xclip -o -selection clipboard 2>/dev/null");
  }
  static void set_clipboard(const std::string& text) {
    // xclip stays to serve the text: nothing of it may hold the output capture waits on.
    capture("printf '%s' '" + text +
            "' | timeout 60 xclip -selection clipboard -loops 1 >/dev/null 2>&1 &");
  }
  // The main window once the page reported "ready" and the window is mapped, given a moment to
  // settle; empty when either never came.
  std::string shown_window() const {
    if (!wait_until([&] { return report_of("ready").has_value(); }, hang_bound) ||
        !wait_until([] { return !main_window().empty(); }, hang_bound)) {
      return {};
    }
    std::this_thread::sleep_for(500ms);
    return main_window();
  }
  std::vector<json> of_step(const std::string& step, const std::string& name = "") const {
    std::vector<json> out;
    for (const auto& report : reports()) {
      if (report.is_object() && report.value("step", "") == step &&
          (name.empty() || report.value("name", "") == name)) {
        out.push_back(report);
      }
    }
    return out;
  }
};

// The runtime's page, an outside frame and a frame inside it each try every road that needs no
// press: none gets a box, a sign-in prompt, a permission, full screen, the clipboard or a file,
// and no ping leaves. Nothing of the user's is replaced.
TEST_F(EngineRoads, NoDocumentGetsABoxAFileOrAPermissionWithoutAsking) {
  LoopbackServer outside("127.0.0.2", outside_site([](const std::string& path) {
                           const bool inner = path == "/inner";
                           return std::string("<!doctype html><body>") +
                                  (inner ? "" : "<iframe src=\"/inner\"></iframe>") + "<script>" +
                                  battery_script + "battery(\"" + (inner ? "inner" : "frame") +
                                  "\", true, location.origin);</script>";
                         }));
  write_file(scratch.path() / "page.html",
             R"(<!doctype html><title>roads</title><body>
<iframe src=")" + outside.origin() +
                 R"(/frame"></iframe>
<iframe name="sink" style="display:none"></iframe>
<a id="pinger" href=")" +
                 outside.origin() + R"(/pinged" target="sink" ping=")" + outside.origin() +
                 R"(/ping">ping</a>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
window.addEventListener("message", (e) => { if (e.data && e.data.step) report(e.data); });
)" + battery_script +
                 R"(
document.getElementById("pinger").click();
battery("page", false, ")" +
                 outside.origin() + R"(");
</script>)");
  AppUnderTest app(env());
  write_file(app.home() / "notes.txt", "the user's own notes");
  write_file(app.home() / "build.sh", "the user's own script");

  for (const char* name : {"page", "frame", "inner"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(wait_until([&] { return !of_step("battery", name).empty(); }, hang_bound))
        << read_file(scratch.path() / "record") << read_file(app.log_path());
    const auto r = of_step("battery", name).front();
    EXPECT_LT(r["boxesMs"].get<int>(), 10000) << r.dump();
    EXPECT_EQ(r["geolocation"], "denied") << r.dump();
    EXPECT_NE(r["fullscreen"], "entered") << r.dump();
    if (std::string(name) != "page") {
      EXPECT_EQ(r["confirm"], false) << r.dump();
      EXPECT_TRUE(r["prompt"].is_null()) << r.dump();
      EXPECT_EQ(r["clipboard"], "undefined") << r.dump();
      EXPECT_EQ(r["copy"], false) << r.dump();
      EXPECT_EQ(r["notification"], "denied") << r.dump();
      // Answered at once, with no sign-in box over the window.
      EXPECT_EQ(r["auth"], 401) << r.dump();
    }
  }
  // The attachments and named downloads had their time to be saved.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(any_saved(app.home())) << ::testing::PrintToString(files_under(app.home()));
  EXPECT_EQ(read_file(app.home() / "notes.txt"), "the user's own notes");
  EXPECT_EQ(read_file(app.home() / "build.sh"), "the user's own script");
  EXPECT_TRUE(outside.saw("GET /pinged"));
  EXPECT_FALSE(outside.saw("POST /ping"));
  EXPECT_TRUE(dialogs(app).empty()) << ::testing::PrintToString(dialogs(app));

  const auto log = read_file(app.log_path());
  for (const char* line :
       {"refused a download to ", "refused a script box to http://127.0.0.2:",
        "refused the print dialog to ", "refused the clipboard to http://127.0.0.2:",
        "refused a sign-in prompt to http://127.0.0.2:", "refused a permission (",
        "refused a move through the window's history to "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // One line for each road and document, however often it was tried.
  EXPECT_LE(count(log, "refused a download to "), 4u) << log;
  end(app);
}

// Pages for the tests with presses: an outside frame with a file and a colour chooser, a copy
// button, a pointer lock button and a field that takes the focus back whenever its document lost
// it; beside it, the runtime's own field and file chooser.
constexpr const char* press_frame = R"(<!doctype html><body style="margin:0">
<input id="file" type="file" style="position:absolute;left:10px;top:10px;width:150px;height:40px">
<input id="color" type="color" style="position:absolute;left:10px;top:70px;width:150px;height:40px">
<button id="copy" style="position:absolute;left:10px;top:130px;width:150px;height:40px">copy</button>
<button id="lock" style="position:absolute;left:10px;top:190px;width:150px;height:40px">lock</button>
<input id="grab" style="position:absolute;left:200px;top:10px;width:150px;height:40px">
<script>
const tell = (o) => top.postMessage(Object.assign({ step: "frame" }, o), "*");
document.getElementById("copy").addEventListener("click", async () => {
  let write;
  try { await navigator.clipboard.writeText("from-frame"); write = "written"; } catch (e) { write = "refused"; }
  const text = document.createElement("textarea");
  text.value = "frame-copy";
  document.body.appendChild(text);
  text.select();
  tell({ name: "copy", write, exec: document.execCommand("copy") });
});
document.getElementById("lock").addEventListener("click", () => {
  document.addEventListener("pointerlockerror", () => tell({ name: "lock", result: "refused" }));
  document.addEventListener("pointerlockchange", () =>
    tell({ name: "lock", result: document.pointerLockElement ? "locked" : "unlocked" }));
  try {
    const asked = document.body.requestPointerLock();
    if (asked && asked.catch) asked.catch(() => tell({ name: "lock", result: "refused" }));
  } catch (e) { tell({ name: "lock", result: "refused" }); }
});
const grab = document.getElementById("grab");
setInterval(() => { if (!document.hasFocus()) grab.focus(); }, 50);
grab.addEventListener("input", () => tell({ name: "typed", value: grab.value }));
tell({ name: "ready" });
</script>)";

std::string press_page(const std::string& outside) {
  return R"(<!doctype html><title>presses</title><body style="margin:0">
<iframe src=")" +
         outside +
         R"(/press" style="position:fixed;left:0;top:0;width:400px;height:260px;border:0"></iframe>
<input id="mine" style="position:fixed;left:450px;top:20px;width:200px;height:40px">
<input id="myfile" type="file" style="position:fixed;left:450px;top:100px;width:200px;height:40px">
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
window.addEventListener("message", (e) => { if (e.data && e.data.step) report(e.data); });
const mine = document.getElementById("mine");
mine.addEventListener("input", () => report({ step: "mine", value: mine.value }));
</script>)";
}

TEST_F(EngineRoads, AnOutsideFrameGetsNoChooserClipboardPointerLockOrTheKeysTypedIntoThePage) {
  LoopbackServer outside("127.0.0.2",
                         outside_site([](const std::string&) { return std::string(press_frame); }));
  write_file(scratch.path() / "page.html", press_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return !of_step("frame", "ready").empty(); }, hang_bound))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, hang_bound));
  const auto window = main_window();
  std::this_thread::sleep_for(500ms);

  // Choosers of the outside frame, each on a real click: none opens.
  for (const auto& [x, y] : {std::pair{85, 55}, std::pair{85, 115}}) {
    click(window, x, y);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(dialogs(app).empty()) << x << "," << y << ::testing::PrintToString(dialogs(app));
    capture("xdotool key Escape");
  }

  // The clipboard and the pointer after a press in the frame: both refused.
  set_clipboard("the user text");
  click(window, 85, 175);
  ASSERT_TRUE(wait_until([&] { return !of_step("frame", "copy").empty(); }, hang_bound))
      << read_file(scratch.path() / "record") << read_file(app.log_path());
  const auto copied = of_step("frame", "copy").front();
  EXPECT_EQ(copied["write"], "refused") << copied.dump();
  EXPECT_EQ(copied["exec"], false) << copied.dump();
  EXPECT_EQ(clipboard(), "the user text");
  click(window, 85, 235);
  ASSERT_TRUE(wait_until([&] { return !of_step("frame", "lock").empty(); }, hang_bound))
      << read_file(scratch.path() / "record") << read_file(app.log_path());
  EXPECT_EQ(of_step("frame", "lock").front()["result"], "refused");

  // A press in the frame's field gives it the keys; a press in the page's field then takes them
  // back for good, though the frame keeps asking for the focus.
  click(window, 275, 55);
  std::this_thread::sleep_for(300ms);
  capture("xdotool type --delay 120 abc");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto typed = of_step("frame", "typed");
        return !typed.empty() && typed.back()["value"] == "abc";
      },
      hang_bound))
      << read_file(scratch.path() / "record");
  click(window, 550, 65);
  std::this_thread::sleep_for(300ms);
  capture("xdotool type --delay 120 hunter2");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto typed = of_step("mine");
        return !typed.empty() && typed.back()["value"] == "hunter2";
      },
      hang_bound))
      << read_file(scratch.path() / "record");
  EXPECT_EQ(of_step("frame", "typed").back()["value"], "abc")
      << read_file(scratch.path() / "record");

  // The page's own chooser opens on its own click, and goes with Escape.
  click(window, 550, 145);
  EXPECT_TRUE(wait_until([&] { return !dialogs(app).empty(); }, hang_bound));
  capture("xdotool key Escape");
  EXPECT_TRUE(wait_until([&] { return dialogs(app).empty(); }, hang_bound))
      << ::testing::PrintToString(dialogs(app));

  const auto log = read_file(app.log_path());
  for (const char* line :
       {"refused the file chooser to http://127.0.0.2:",
        "refused the colour chooser to http://127.0.0.2:", "refused a permission (PointerLock)",
        "refused taking the focus from the window's page to http://127.0.0.2:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("refused the file chooser to http://127.0.0.1:"), std::string::npos) << log;
  end(app);
}

// Every item of the context menu, on a link of the runtime's page and on a link and an image of
// an outside frame, picked with the keyboard as a person would: the program lives through each,
// nothing is saved or opened, and the menu's first item on a link copies the link's address.
TEST_F(EngineRoads, EveryContextMenuItemWorksOrIsNotOffered) {
  LoopbackServer outside("127.0.0.2", outside_site([](const std::string&) {
                           return std::string(R"(<!doctype html><body style="margin:0">
<a href="/linked" style="position:absolute;left:0;top:0;width:300px;height:60px;display:block">frame link</a>
<img src="data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='300' height='80'><rect width='300' height='80' fill='red'/></svg>"
     style="position:absolute;left:0;top:100px">
</body>)");
                         }));
  write_file(
      scratch.path() / "page.html",
      R"(<!doctype html><title>menus</title><body style="margin:0">
<iframe src=")" +
          outside.origin() +
          R"(/frame" style="position:fixed;left:0;top:0;width:400px;height:260px;border:0"></iframe>
<a id="own" href="https://example.org/own-link"
   style="position:fixed;left:450px;top:20px;width:200px;height:60px;display:block">own link</a>
<script>
fetch("/api/test-report", { method: "POST", body: JSON.stringify({ step: "ready" }) });
</script>)");
  AppUnderTest app(env());
  const auto window = shown_window();
  ASSERT_FALSE(window.empty()) << read_file(scratch.path() / "record");
  const auto right_click = [&](int x, int y) {
    capture("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
            std::to_string(y) + " click 3 2>/dev/null");
    std::this_thread::sleep_for(700ms);
  };

  for (const auto& [x, y] :
       {std::pair{550, 75}, std::pair{100, 55}, std::pair{100, 165}, std::pair{350, 255}}) {
    for (int item = 1; item <= 6; ++item) {
      SCOPED_TRACE(::testing::Message() << x << "," << y << " item " << item);
      right_click(x, y);
      std::string keys;
      for (int i = 0; i < item; ++i) {
        keys += " Down";
      }
      capture("xdotool key --delay 80" + keys + " Return");
      std::this_thread::sleep_for(500ms);
      capture("xdotool key Escape");
      ASSERT_TRUE(app.process().running()) << app.process().stderr_text();
    }
  }
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(app.process().running()) << app.process().stderr_text();
  EXPECT_FALSE(any_saved(app.home())) << ::testing::PrintToString(files_under(app.home()));
  EXPECT_EQ(opened(), "");
  EXPECT_TRUE(dialogs(app).empty()) << ::testing::PrintToString(dialogs(app));

  // What is offered works: the first item on a link copies its address.
  set_clipboard("before");
  right_click(550, 75);
  capture("xdotool key --delay 80 Down Return");
  EXPECT_TRUE(wait_until([] { return clipboard() == "https://example.org/own-link"; }, 30s))
      << clipboard();
  end(app);
}

// Links a person presses that the page's own click handling does not see as plain links: one in a
// shadow tree, one pressed with the middle button. Each opens in the browser once.
TEST_F(EngineRoads, AShadowTreeLinkAndAMiddleClickOpenTheirLinkOnce) {
  write_file(scratch.path() / "page.html",
             R"(<!doctype html><title>links</title><body style="margin:0">
<div id="host" style="position:fixed;left:0;top:0;width:300px;height:80px"></div>
<a href="https://example.org/middle" target="_blank"
   style="position:fixed;left:0;top:150px;width:300px;height:80px;display:block">middle</a>
<script>
const root = document.getElementById("host").attachShadow({ mode: "open" });
root.innerHTML = '<a href="https://example.org/shadow" target="_blank" ' +
    'style="display:block;width:300px;height:80px">shadow</a>';
fetch("/api/test-report", { method: "POST", body: JSON.stringify({ step: "ready" }) });
</script>)");
  AppUnderTest app(env());
  const auto window = shown_window();
  ASSERT_FALSE(window.empty()) << read_file(scratch.path() / "record");

  click(window, 150, 65);
  ASSERT_TRUE(wait_until([&] { return opened().find("/shadow") != std::string::npos; }, hang_bound))
      << opened() << read_file(app.log_path());
  capture("xdotool mousemove --window " + window + " 150 215 click 2 2>/dev/null");
  ASSERT_TRUE(wait_until([&] { return opened().find("/middle") != std::string::npos; }, hang_bound))
      << opened() << read_file(app.log_path());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(opened(), "https://example.org/shadow"), 1u) << opened();
  EXPECT_EQ(count(opened(), "https://example.org/middle"), 1u) << opened();
  end(app);
}

// Another program drags a list of addresses with a script address in it. Dropped where the page
// takes no drop, the script does not run and the window stays on its page; dropped on the page's
// own drop zone, the page gets the list without the script address.
TEST_F(EngineRoads, ADroppedScriptAddressNeverRuns) {
  LoopbackServer outside("127.0.0.2", [](const std::string&) { return std::string("ok"); });
  write_file(scratch.path() / "page.html",
             R"(<!doctype html><title>drops</title><body style="margin:0">
<div style="position:fixed;left:0;top:0;width:100%;height:200px">plain</div>
<div id="zone" style="position:fixed;left:0;top:250px;width:100%;height:200px;background:#eee">zone</div>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
sessionStorage.setItem("loads", String(loads));
const zone = document.getElementById("zone");
zone.addEventListener("dragover", (e) => e.preventDefault());
zone.addEventListener("drop", (e) => {
  e.preventDefault();
  report({ step: "dropped", list: e.dataTransfer.getData("text/uri-list") });
});
report({ step: "ready", loads });
</script>)");
  AppUnderTest app(env());
  const auto window = shown_window();
  ASSERT_FALSE(window.empty()) << read_file(scratch.path() / "record");

  const auto drag_onto = [&](const std::string& target, int x, int y, const std::string& mark) {
    Process source(binary_dir() / "tests" / "drag-source",
                   {"javascript:void(new Image().src='" + outside.origin() + "/ran-" + mark + "')",
                    "https://example.org/dropped"},
                   {});
    std::string source_window;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto ids =
              capture("xdotool search --onlyvisible --name '^drag source$' 2>/dev/null");
          source_window = ids.substr(0, ids.find('\n'));
          return !source_window.empty();
        },
        hang_bound));
    std::this_thread::sleep_for(500ms);
    const auto at = [&](const std::string& w, int px, int py) {
      return "xdotool mousemove --window " + w + " " + std::to_string(px) + " " +
             std::to_string(py) + " 2>/dev/null; sleep 0.2; ";
    };
    capture(at(source_window, 100, 100) + "xdotool mousedown 1; sleep 0.2; " +
            at(source_window, 120, 120) + at(source_window, 150, 150) + at(target, x - 10, y) +
            at(target, x, y) + at(target, x + 5, y + 5) + "sleep 0.5; xdotool mouseup 1");
    std::this_thread::sleep_for(2s);
  };

  drag_onto(window, 300, 125, "plain");
  drag_onto(window, 300, 375, "zone");
  ASSERT_TRUE(wait_until([&] { return report_of("dropped").has_value(); }, hang_bound))
      << read_file(app.log_path());
  const auto list = (*report_of("dropped"))["list"].get<std::string>();
  EXPECT_NE(list.find("https://example.org/dropped"), std::string::npos) << list;
  EXPECT_EQ(list.find("javascript:"), std::string::npos) << list;

  for (const char* mark : {"plain", "zone"}) {
    EXPECT_FALSE(outside.saw(std::string("GET /ran-") + mark)) << mark;
  }
  // The window stayed on its page, never loaded again.
  EXPECT_EQ(of_step("ready").size(), 1u) << read_file(scratch.path() / "record");
  EXPECT_EQ(opened(), "");
  end(app);
}

}  // namespace
}  // namespace orrery::test
