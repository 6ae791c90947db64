// Only the runtime the shell started holds the remote grants, on its own port: the runtime's
// page sends the main window to another local server on another port in every spelling and by
// every road; after the runtime restarts onto a new port the page it showed keeps its calls, and a
// new page on the old port gets nothing.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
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

// A page of the other server, shown top-level: tells its own server what it found there.
constexpr const char* other_page = R"(<!doctype html><title>other port</title><script>
(async () => {
  const seen = { via: new URLSearchParams(location.search).get("via"), origin: location.origin,
                 api: typeof window.__LOOM__, ipc: typeof window.__LOOM_IPC__ };
  if (window.__LOOM__) {
    seen.settings = await window.__LOOM__.core.invoke("get_settings").then(() => "ok", (e) => String(e));
  }
  await fetch("/other-report", { method: "POST", body: JSON.stringify(seen) });
  history.back();
})();
</script>)";

// A frame of the other server that sends the top window there, with no click.
constexpr const char* framer_page = R"(<!doctype html><script>
top.location.href = location.origin + "/top?via=frame";
</script>)";

// The runtime's page: after a call of its own, one road after another towards the other server,
// reporting after each that it is still shown.
std::string runtime_page(int other_port, const std::string& redirector) {
  return R"(<!doctype html><title>runtime page</title><body><script>
const PORT = )" +
         std::to_string(other_port) +
         R"(;
const REDIRECTOR = ")" +
         redirector +
         R"(";
const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await sleep(25);
  const own = await window.__LOOM__.core.invoke("get_app_metadata").then(() => "ok", (e) => String(e));
  await report({ step: "own", own });
  const go = (url) => () => { location.href = url; };
  const attempts = [
    ["127", go("http://127.0.0.1:" + PORT + "/top?via=127")],
    ["localhost", go("http://localhost:" + PORT + "/top?via=localhost")],
    ["upper", go("http://LOCALHOST:" + PORT + "/top?via=upper")],
    ["hex", go("http://0x7f.1:" + PORT + "/top?via=hex")],
    ["redirect", go(REDIRECTOR + "/redirect?to=" + encodeURIComponent("http://127.0.0.1:" + PORT + "/top?via=redirect"))],
    ["frame", () => { const f = document.createElement("iframe"); f.src = "http://127.0.0.1:" + PORT + "/framer"; document.body.appendChild(f); }],
  ];
  for (const [name, attempt] of attempts) {
    attempt();
    await sleep(1500);
    await report({ step: "stayed", name });
  }
})();
</script>)";
}

using RuntimePort = RuntimePageFixture;

TEST_F(RuntimePort, APageOnAnotherLocalPortGetsNoBridgeKeyOrAnswerHoweverItIsReached) {
  LoopbackServer other("127.0.0.1", [](const std::string& path) {
    return std::string(path == "/framer" ? framer_page : other_page);
  });
  LoopbackServer redirector("127.0.0.2", [](const std::string&) { return std::string(); });
  write_file(scratch.path() / "page.html", runtime_page(other.port(), redirector.origin()));
  AppUnderTest app(env());

  ASSERT_TRUE(wait_until([&] { return report_of("stayed", "frame").has_value(); }, 90s))
      << read_file(scratch.path() / "record") << json(other.seen()).dump()
      << app.process().stderr_text();
  const auto own = report_of("own");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["own"], "ok") << own->dump();
  // The window kept the runtime's page through every road, and no page of the other server ran
  // in it.
  for (const char* name : {"127", "localhost", "upper", "hex", "redirect", "frame"}) {
    EXPECT_TRUE(report_of("stayed", name)) << name;
  }
  EXPECT_FALSE(other.saw("POST /other-report")) << json(other.seen()).dump();
  end(app);
}

// The runtime's page keeps calling through the runtime's crash and restart, hears of the new
// port, tells the new runtime what it got and follows it there; from there it goes back to the
// old port, where the test's own server now answers.
constexpr const char* restart_page = R"(<!doctype html><title>restart</title><script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const report = (o, origin = "") => fetch(origin + "/api/test-report", { method: "POST", mode: "no-cors", body: JSON.stringify(o) });
const call = () => Promise.race([
  window.__LOOM__.core.invoke("get_app_metadata").then(() => "ok", (e) => String(e)),
  sleep(3000).then(() => "no answer")]);
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await sleep(25);
  const from = new URLSearchParams(location.search).get("from");
  if (from) {
    await report({ step: "followed", port: location.port, answer: window.__LOOM__ ? await call() : "no api" });
    location.href = "http://127.0.0.1:" + from + "/again";
    return;
  }
  let port = null;
  await window.__LOOM__.event.listen("server-restarted", (e) => { port = e.payload; });
  await report({ step: "ready", port: location.port });
  const answers = [];
  while (answers.filter((a) => a.restarted).length < 5) {
    answers.push({ answer: await call(), restarted: port !== null });
    await sleep(150);
  }
  const to = "http://127.0.0.1:" + port;
  await report({ step: "kept", answers }, to);
  location.href = to + "/?from=" + location.port;
})();
</script>)";

// A new document on the old port: whoever answers there now, it gets no bridge.
constexpr const char* old_port_page = R"(<!doctype html><title>old port</title><script>
setTimeout(() => fetch("/old-report", { method: "POST",
  body: JSON.stringify({ api: typeof window.__LOOM__, ipc: typeof window.__LOOM_IPC__ }) }), 1000);
</script>)";

TEST_F(RuntimePort, APageShownThroughAnAutomaticRestartKeepsItsCallsAndTheOldPortGetsNoNewPage) {
  write_file(scratch.path() / "page.html", restart_page);
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return report_of("ready").has_value(); }, 60s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  const auto old_port = std::stoi((*report_of("ready"))["port"].get<std::string>());
  const auto record = read_file(scratch.path() / "record");
  const auto pid = std::stoi(record.substr(record.find("started pid=") + 12));

  // The runtime crashes; once it is gone, the test's own server takes its port.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  httplib::Server old_server;
  std::mutex mutex;
  std::string old_report;
  old_server.Get("/again", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(old_port_page, "text/html");
  });
  old_server.Post("/old-report", [&](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    old_report = req.body;
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(
      wait_until([&] { return old_server.bind_to_port("127.0.0.1", old_port); }, test::hang_bound));
  struct Serving {
    httplib::Server& server;
    std::thread thread;
    ~Serving() {
      server.stop();
      thread.join();
    }
  } serving{old_server, std::thread([&] { old_server.listen_after_bind(); })};
  const auto reported = [&] {
    const std::lock_guard lock(mutex);
    return old_report;
  };

  EXPECT_TRUE(wait_until([&] { return !reported().empty(); }, 90s))
      << read_file(scratch.path() / "record") << read_file(app.log_path());
  const auto kept = report_of("kept");
  ASSERT_TRUE(kept) << read_file(scratch.path() / "record");
  for (const auto& answer : (*kept)["answers"]) {
    EXPECT_EQ(answer["answer"], "ok") << kept->dump();
  }
  const auto followed = report_of("followed");
  ASSERT_TRUE(followed) << read_file(scratch.path() / "record");
  EXPECT_NE((*followed)["port"], std::to_string(old_port)) << followed->dump();
  EXPECT_EQ((*followed)["answer"], "ok") << followed->dump();
  EXPECT_EQ(json::parse(reported(), nullptr, false),
            json::parse(R"({"api": "undefined", "ipc": "undefined"})"))
      << reported();
  EXPECT_EQ(read_file(app.log_path()).find("refused a call in window main"), std::string::npos)
      << read_file(app.log_path());
  EXPECT_NE(read_file(app.log_path()).find("sidecar exited unexpectedly (strike 1/3)"),
            std::string::npos);

  // Reload on the old port's page loads the runtime where it is now.
  ASSERT_TRUE(wait_until([] { return !main_window().empty(); }, test::hang_bound));
  capture("xdotool windowfocus " + main_window() +
          " 2>/dev/null; sleep 0.5; xdotool key ctrl+r 2>/dev/null");
  const auto new_ready = [&]() -> std::optional<json> {
    for (const auto& report : reports()) {
      if (report.value("step", "") == "ready" &&
          report.value("port", "") != std::to_string(old_port)) {
        return report;
      }
    }
    return std::nullopt;
  };
  EXPECT_TRUE(wait_until([&] { return new_ready().has_value(); }, 60s))
      << read_file(scratch.path() / "record");
  if (new_ready()) {
    EXPECT_EQ((*new_ready())["port"], (*followed)["port"]);
  }
  end(app);
}

}  // namespace
}  // namespace orrery::test
