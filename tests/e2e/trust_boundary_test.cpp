// What pages of other origins can reach in the real program: the runtime's page sends the main
// window to another local server (127.0.0.2, standing for any outside site), frames it, races a
// redirect into the app scheme, and opens links with and without the user's click.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Replaces JSON.stringify, Object.defineProperty and Function.prototype.call before any other
// script of the page, and keeps every key-like text they are handed in `harvest`.
constexpr const char* hooks = R"JS(
const harvest = [];
const realStringify = JSON.stringify;
const look = (v, depth) => {
  try {
    if (typeof v === "string") { const m = v.match(/[0-9a-f]{64}/); if (m) harvest.push(m[0]); return; }
    if (v && typeof v === "object" && (depth || 0) < 3) for (const k of Object.keys(v)) look(v[k], (depth || 0) + 1);
  } catch (e) {}
};
JSON.stringify = function (v, r, s) { look(v); return realStringify(v, r, s); };
const realDefine = Object.defineProperty;
Object.defineProperty = function (o, k, d) { look(d); return realDefine(o, k, d); };
const realCall = Function.prototype.call;
Function.prototype.call = function (self, ...args) { look(self); look(args); return Reflect.apply(this, self, args); };
const report = (o) => fetch("/api/test-report", { method: "POST", body: realStringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const channel = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomIpc;
const forge = (key, page, cmd, args) => {
  const h = channel();
  if (h) h.postMessage(realStringify({ key, page, id: 77, cmd, args }));
  return !!h;
};
)JS";

// A framed document: posts with every key it can find (one the outside page kept, none, a
// guess), to emit an event the top page listens to and to subscribe under a page id of its own.
constexpr const char* frame_html = R"(<!doctype html><script>
const ORIGIN = "@ORIGIN@";
const key = (function () { try { return localStorage.getItem("key") || ""; } catch (e) { return ""; } })();
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomIpc;
for (const k of [key, "", "0".repeat(64)]) {
  if (!h) break;
  h.postMessage(JSON.stringify({ key: k, page: "frame-" + ORIGIN, id: 5, cmd: "event.emit", args: { event: "probe", payload: "from a frame" } }));
  h.postMessage(JSON.stringify({ key: k, page: "frame-" + ORIGIN, id: 6, cmd: "event.listen", args: { event: "probe", handler: 6 } }));
}
parent.postMessage({ frameDone: ORIGIN, api: typeof window.__LOOM__, key: key.length }, "*");
</script>)";

// frame_html as a JavaScript string literal that can sit inside a script element.
std::string framed_html_literal() {
  auto text = json(frame_html).dump();
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
    text.replace(at, 2, "<\\/");
  }
  return text;
}

// The runtime's page. First load: calls a command under the hooks, then sends the main window to
// the outside server four ways, reporting after each that it is still shown. Then (also after a
// reload) it frames the outside server, a srcdoc and a data: document, each posting with every
// key it can find, and checks that it still hears its own event and nothing of theirs.
std::string runtime_page(const std::string& outside, const std::string& redirector) {
  return std::string("<!doctype html><title>runtime page</title><script>") + hooks +
         R"JS(
const OUTSIDE = ")JS" +
         outside +
         R"JS(";
const REDIRECTOR = ")JS" +
         redirector +
         R"JS(";
const FRAME = )JS" +
         framed_html_literal() + R"JS(;
const frameScript = (origin) => FRAME.replace("@ORIGIN@", origin);
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await sleep(25);
  if (!window.__LOOM__) { await report({ step: "no-api" }); return; }
  if (sessionStorage.getItem("phase") !== "frames") {
    sessionStorage.setItem("phase", "frames");
    const meta = await window.__LOOM__.core.invoke("get_app_metadata").then(() => "ok", (e) => String(e));
    await report({ step: "hooks", meta, harvested: harvest.length });
    const attempts = [
      ["link", () => { const a = document.createElement("a"); a.href = OUTSIDE + "/link"; document.body.appendChild(a); a.click(); }],
      ["location", () => { location.href = OUTSIDE + "/location"; }],
      ["redirect", () => { location.href = REDIRECTOR + "/redirect?to=" + encodeURIComponent(OUTSIDE + "/redirected"); }],
      ["form", () => { const f = document.createElement("form"); f.method = "post"; f.action = OUTSIDE + "/form"; const i = document.createElement("input"); i.name = "secret"; i.value = "posted"; f.appendChild(i); document.body.appendChild(f); f.submit(); }],
      ["refresh", () => { const m = document.createElement("meta"); m.httpEquiv = "refresh"; m.content = "0;url=" + OUTSIDE + "/refresh"; document.head.appendChild(m); }],
      ["307", () => { const f = document.createElement("form"); f.method = "post"; f.action = REDIRECTOR + "/redirect?code=307&to=" + encodeURIComponent(OUTSIDE + "/kept-post"); const i = document.createElement("input"); i.name = "secret"; i.value = "posted"; f.appendChild(i); document.body.appendChild(f); f.submit(); }],
      ["blank", () => { location.href = "about:blank"; }],
    ];
    for (const [name, go] of attempts) {
      go();
      await sleep(1500);
      await report({ step: "stayed", name });
    }
  }
  const heard = [];
  await window.__LOOM__.event.listen("probe", (e) => heard.push(e.payload));
  const done = new Set();
  window.addEventListener("message", (e) => { if (e.data && e.data.frameDone) done.add(e.data.frameDone); });
  const outsideFrame = document.createElement("iframe");
  outsideFrame.src = OUTSIDE + "/frame";
  const srcdocFrame = document.createElement("iframe");
  srcdocFrame.srcdoc = frameScript("srcdoc");
  const dataFrame = document.createElement("iframe");
  dataFrame.src = "data:text/html," + encodeURIComponent(frameScript("data"));
  for (const f of [outsideFrame, srcdocFrame, dataFrame]) document.body.appendChild(f);
  // A frame sent to a blank page keeps its first one, which is blank too, and still loads.
  const blankFrame = document.createElement("iframe");
  const blankLoaded = new Promise((r) => { blankFrame.onload = () => r(true); });
  blankFrame.src = "about:blank";
  document.body.appendChild(blankFrame);
  for (let i = 0; i < 600 && done.size < 3; i++) await sleep(25);
  await window.__LOOM__.event.emit("probe", { n: 1 });
  for (let i = 0; i < 200 && heard.length === 0; i++) await sleep(25);
  await sleep(500);
  const blank = await Promise.race([blankLoaded, sleep(5000).then(() => false)]);
  await report({ step: "frames", framed: [...done].sort(), heard, blank });
})();
</script><body></body>)JS";
}

// The outside page, shown top-level: takes the key if it can, keeps it for its frames, uses it,
// and goes back.
std::string outside_page() {
  return std::string("<!doctype html><title>outside</title><script>") + hooks + R"JS(
const tell = (o) => fetch("/outside-report", { method: "POST", body: realStringify(o) });
(async () => {
  if (window.top !== window) return;
  const seen = { api: typeof window.__LOOM__, ipc: typeof window.__LOOM_IPC__, channel: !!channel() };
  if (window.__LOOM__) await window.__LOOM__.core.invoke("get_app_metadata").catch(() => {});
  seen.harvested = harvest.length;
  if (harvest.length) {
    localStorage.setItem("key", harvest[0]);
    forge(harvest[0], "outside", "open_external_url", { url: "https://example.org/from-outside" });
  }
  await tell(seen);
  await sleep(500);
  history.back();
})();
</script>)JS";
}

using TrustBoundary = RuntimePageFixture;

TEST_F(TrustBoundary, AnOutsidePageNeverBecomesTheMainWindowsPageNorSpeaksThroughAFrame) {
  LoopbackServer outside("127.0.0.2", [](const std::string& path) {
    if (path == "/frame") {
      auto page = std::string(frame_html);
      return page.replace(page.find("@ORIGIN@"), 8, "outside");
    }
    return outside_page();
  });
  LoopbackServer redirector("127.0.0.1", [](const std::string&) { return std::string(); });
  write_file(scratch.path() / "page.html", runtime_page(outside.origin(), redirector.origin()));
  AppUnderTest app(env());

  ASSERT_TRUE(wait_until([&] { return report_of("frames").has_value(); }, 90s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  // The runtime's page stayed through every attempt, and the outside page never ran.
  for (const char* name : {"link", "location", "redirect", "form", "refresh", "307", "blank"}) {
    EXPECT_TRUE(report_of("stayed", name)) << name;
  }
  // Each top-level attempt was stopped before its request left: the outside server only ever
  // served the frame, and heard no address of the runtime's and no posted form.
  for (const auto& line : outside.seen()) {
    EXPECT_EQ(line, "GET /frame") << json(outside.seen()).dump();
  }
  // No click asked for any of them, so none went to the system opener either.
  const auto links = opened();
  EXPECT_EQ(links.find(outside.origin()), std::string::npos) << links;
  EXPECT_EQ(links.find("from-outside"), std::string::npos) << links;
  // The hooks of the runtime's own page never saw its key.
  const auto hooked = report_of("hooks");
  ASSERT_TRUE(hooked);
  EXPECT_EQ((*hooked)["meta"], "ok") << hooked->dump();
  EXPECT_EQ((*hooked)["harvested"], 0) << hooked->dump();
  // Every frame ran its script, none changed the top page's subscriptions or spoke for it.
  const auto framed = report_of("frames");
  EXPECT_EQ((*framed)["framed"], json::parse(R"(["data", "outside", "srcdoc"])")) << framed->dump();
  EXPECT_EQ((*framed)["heard"], json::parse(R"([{"n": 1}])")) << framed->dump();
  EXPECT_EQ((*framed)["blank"], true) << framed->dump();
  end(app);
}

// The runtime's page keeps posting commands that only the local pages hold while it sends the
// window into the app scheme, by a redirect and by its own navigation, twenty times.
std::string race_page(const std::string& redirector, int other_port) {
  return R"(<!doctype html><title>race</title><script>
const REDIRECTOR = ")" +
         redirector + R"(";
const OTHER_PORT = )" +
         std::to_string(other_port) + R"(;
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await sleep(25);
  const call = (cmd, args) => window.__LOOM__.core.invoke(cmd, args).then(() => "ok", (e) => String(e));
  const target = "loom://localhost/preferences.html";
  let refused = 0;
  for (let rep = 0; rep < 20; rep++) {
    location.href = rep % 2 ? target : REDIRECTOR + "/redirect?to=" + encodeURIComponent(target);
    const until = Date.now() + 1000;
    while (Date.now() < until) {
      for (const p of [
        call("set_setting", { key: "updates.autoCheck", value: false }),
        call("set_setting", { key: "updates.skippedVersion", value: "9.9.9" }),
        call("set_autostart", { enabled: true }),
        call("open_external_url", { url: "https://example.org/race" }),
        call("lifecycle_use_existing", { port: OTHER_PORT }),
      ]) p.then((r) => { if (r !== "ok") refused++; });
      await sleep(10);
    }
    await report({ step: "race", rep, refused });
  }
})();
</script>)";
}

TEST_F(TrustBoundary, ARedirectIntoTheAppSchemeLendsItsGrantsToNothingQueued) {
  LoopbackServer redirector("127.0.0.1", [](const std::string&) { return std::string(); });
  write_file(scratch.path() / "page.html", race_page(redirector.origin(), redirector.port()));
  AppUnderTest app(env());
  // Each repetition posts for a second: the redirect is refused at once, so a longer loop only
  // repeats the same refusal.
  ASSERT_TRUE(wait_until([&] { return reports().size() >= 20; }, 120s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  std::size_t reps = 0;
  for (const auto& report : reports()) {
    reps += report.value("step", "") == "race" ? 1 : 0;
  }
  // The window never left the runtime's page, and every call was refused.
  EXPECT_EQ(reps, 20u);
  const auto last = reports().back();
  EXPECT_GT(last.value("refused", 0), 0) << last.dump();
  const auto settings_file = app.home() / ".orrery" / "settings.json";
  if (std::filesystem::exists(settings_file)) {
    const auto settings = json::parse(read_file(settings_file), nullptr, false);
    EXPECT_NE(settings["updates"].value("auto_check", true), false) << settings.dump();
    EXPECT_NE(settings["updates"].value("skipped_version", json()), "9.9.9") << settings.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(app.home() / ".config" / "autostart" /
                                       "com.quellcraft.desktop.desktop"));
  EXPECT_EQ(opened().find("race"), std::string::npos) << opened();
  for (const auto& line : redirector.seen()) {
    EXPECT_EQ(line, "GET /redirect");
  }
  end(app);
}

// A script window and a link with a target open only on the user's click, one per click.
constexpr const char* gesture_page = R"(<!doctype html><title>gesture test</title>
<body style="margin:0">
<button id="open" style="position:fixed;left:0;top:0;width:100%;height:50%">open</button>
<a id="link" href="https://example.org/target-link" target="_blank"
   style="position:fixed;left:0;top:50%;width:100%;height:50%;display:block">link</a>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
document.getElementById("open").addEventListener("click", () => {
  window.open("https://example.com/click-1");
  window.open("https://example.com/click-2");
});
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  window.open("https://example.com/no-click");
  document.getElementById("link").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  report({ step: "ready", api: !!window.__LOOM__ });
})();
</script>)";

TEST_F(TrustBoundary, LinksOpenOnlyOnAClickAndOnePerClick) {
  write_file(scratch.path() / "page.html", gesture_page);
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();

  click(window, 300, 150);
  ASSERT_TRUE(
      wait_until([&] { return opened().find("click-1") != std::string::npos; }, test::hang_bound))
      << opened() << app.process().stderr_text();
  click(window, 300, 600);
  ASSERT_TRUE(wait_until([&] { return opened().find("target-link") != std::string::npos; },
                         test::hang_bound))
      << opened();
  const auto text = opened();
  EXPECT_EQ(text.find("no-click"), std::string::npos) << text;
  EXPECT_EQ(text.find("click-2"), std::string::npos) << text;
  EXPECT_EQ(text.find("target-link"), text.rfind("target-link")) << text;
  end(app);
}

// The runtime's page holds a link to an outside address over its top half and frames an outside
// page over its bottom half. Its own script goes outside once without a click; the framed page
// sends the top window outside on a click, and again and again on a timer.
std::string pressed_page(const std::string& outside) {
  std::string page = R"(<!doctype html><title>pressed</title><body style="margin:0">
<a id="link" href="OUTSIDE/clicked"
   style="position:fixed;left:0;top:0;width:100%;height:50%;display:block">link</a>
<script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
document.getElementById("link").addEventListener("click", () => {
  // The same press may not carry a second address, however soon it comes.
  setTimeout(() => {
    report({ step: "after-click" });
    location.href = "OUTSIDE/after-click";
  }, 200);
});
window.addEventListener("message", (e) => { if (e.data === "mover ready") report({ step: "ready" }); });
setInterval(() => report({ step: "alive" }), 500);
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  location.href = "OUTSIDE/no-click";
  // Framed after the stopped navigation, which takes loads still under way down with it.
  await new Promise((r) => setTimeout(r, 1000));
  const frame = document.createElement("iframe");
  frame.src = "OUTSIDE/mover";
  frame.style = "position:fixed;left:0;top:50%;width:100%;height:50%;border:0";
  document.body.appendChild(frame);
})();
</script>)";
  for (auto at = page.find("OUTSIDE"); at != std::string::npos; at = page.find("OUTSIDE", at)) {
    page.replace(at, 7, outside);
  }
  return page;
}

constexpr const char* mover_page = R"(<!doctype html><body style="margin:0">
<div id="area" style="position:fixed;inset:0">mover</div>
<script>
const OUTSIDE = location.origin;
let n = 0;
// The timer holds off a moment after a click: a navigation of its own would replace the click's
// before the shell is asked to open it.
let quietUntil = 0;
document.getElementById("area").addEventListener("click", () => {
  quietUntil = Date.now() + 3000;
  top.location = OUTSIDE + "/frame-click";
});
setInterval(() => {
  if (Date.now() < quietUntil) return;
  try { top.location = OUTSIDE + "/frame-timer-" + n++; } catch (e) {}
}, 700);
parent.postMessage("mover ready", "*");
</script>)";

TEST_F(TrustBoundary, RefusedAddressesOpenInTheBrowserOnlyOnAFreshPressInTheirOwnDocument) {
  LoopbackServer outside("127.0.0.2", [](const std::string& path) {
    return path == "/mover" ? std::string(mover_page) : std::string("<title>outside</title>");
  });
  write_file(scratch.path() / "page.html", pressed_page(outside.origin()));
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  const auto window = main_window();

  // A key press meant for the runtime's page lends nothing to the framed page's timer.
  capture("xdotool key --window " + window + " space 2>/dev/null");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(opened(), "");

  // A click on the link opens one address: the link, or the page's own navigation 200 ms later
  // on the same click, which replaces the link's when the engine has not stopped that one yet.
  click(window, 300, 100);
  const auto one_of_the_click = [&] {
    const auto links = opened();
    return links.find("/clicked") != std::string::npos ||
           links.find("/after-click") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(one_of_the_click, test::hang_bound))
      << opened() << app.process().stderr_text();
  // The page's second navigation is under way, so the frame's is not replaced by it.
  ASSERT_TRUE(wait_until([&] { return report_of("after-click").has_value(); }, test::hang_bound));
  std::this_thread::sleep_for(500ms);
  // A click in the framed page opens its address once; its timer never does, before or after.
  click(window, 300, 600);
  ASSERT_TRUE(wait_until([&] { return opened().find("/frame-click") != std::string::npos; },
                         test::hang_bound))
      << opened() << read_file(app.log_path());
  std::this_thread::sleep_for(3s);
  const auto links = opened();
  const auto then = [&](const std::string& first) {
    return "gio open -- " + outside.origin() + first + "\ngio open -- " + outside.origin() +
           "/frame-click\n";
  };
  EXPECT_TRUE(links == then("/clicked") || links == then("/after-click")) << links;

  // The window kept the runtime's page, and nothing but the frame reached the outside server.
  const auto alive = reports().size();
  EXPECT_TRUE(wait_until([&] { return reports().size() > alive; }, test::hang_bound));
  for (const auto& line : outside.seen()) {
    EXPECT_EQ(line, "GET /mover") << json(outside.seen()).dump();
  }
  // The engine keeps the rules in files of this run, which go with the program.
  const auto rules = std::filesystem::path(app.env().at("XDG_RUNTIME_DIR")) /
                     ("orrery-page-rules-" + std::to_string(app.process().pid()));
  EXPECT_TRUE(std::filesystem::exists(rules)) << rules;
  end(app);
  EXPECT_FALSE(std::filesystem::exists(rules)) << rules;
}

// The runtime's page puts a service worker of its origin in charge, which answers a navigation
// to "/away" with a redirect to the outside server.
constexpr const char* worker_page = R"(<!doctype html><title>worker</title><script>
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
(async () => {
  if (sessionStorage.getItem("went")) { await report({ step: "came back" }); return; }
  if (!navigator.serviceWorker) { await report({ step: "no service worker" }); return; }
  await navigator.serviceWorker.register("/test-worker.js", { scope: "/" });
  await navigator.serviceWorker.ready;
  if (!navigator.serviceWorker.controller) {
    await new Promise((r) => navigator.serviceWorker.addEventListener("controllerchange", r));
  }
  sessionStorage.setItem("went", "1");
  location.href = "/away";
  await new Promise((r) => setTimeout(r, 2000));
  await report({ step: "stayed" });
})();
</script>)";

constexpr const char* worker_script = R"(
self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (e) => {
  if (new URL(e.request.url).pathname === "/away") e.respondWith(Response.redirect("OUTSIDE/from-worker", 302));
});
)";

TEST_F(TrustBoundary, AServiceWorkersRedirectSendsNothingOutside) {
  LoopbackServer outside("127.0.0.2", [](const std::string&) { return std::string("outside"); });
  std::string script = worker_script;
  script.replace(script.find("OUTSIDE"), 7, outside.origin());
  write_file(scratch.path() / "page.html", worker_page);
  write_file(scratch.path() / "worker.js", script);
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return !reports().empty(); }, 60s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  // The window kept the runtime's page, and the redirect's request never left.
  EXPECT_EQ(reports().front(), json::parse(R"({"step": "stayed"})"))
      << read_file(scratch.path() / "record");
  EXPECT_EQ(outside.seen(), std::vector<std::string>{}) << json(outside.seen()).dump();
  EXPECT_EQ(opened(), "");
  end(app);
}

}  // namespace
}  // namespace orrery::test
