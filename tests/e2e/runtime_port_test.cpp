// Only the runtime the shell started holds the remote grants, on its own port: the runtime's
// page sends the main window to another local server on another port in every spelling and by
// every road, and after the runtime restarts onto a new port its old page is answered nothing.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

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

// The runtime's page hears of the restart, calls again with the key it holds, and tells the new
// runtime what it got.
constexpr const char* restart_page = R"(<!doctype html><title>restart</title><script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const call = () => window.__LOOM__.core.invoke("get_app_metadata").then(() => "ok", (e) => String(e));
(async () => {
  for (let i = 0; i < 400 && !window.__LOOM__; i++) await sleep(25);
  let port = null;
  await window.__LOOM__.event.listen("server-restarted", (e) => { port = e.payload; });
  const before = await call();
  await fetch("/api/test-report", { method: "POST", body: JSON.stringify({ step: "before", before }) });
  for (let i = 0; i < 800 && port === null; i++) await sleep(25);
  const after = await Promise.race([call(), sleep(3000).then(() => "no answer")]);
  await fetch("http://127.0.0.1:" + port + "/api/test-report",
              { method: "POST", mode: "no-cors", body: JSON.stringify({ step: "after", after, port, old: location.port }) });
})();
</script>)";

TEST_F(RuntimePort, AfterARestartOntoANewPortTheOldPortsPageIsAnsweredNothing) {
  write_file(scratch.path() / "page.html", restart_page);
  auto environment = env();
  environment["ORRERY_STANDIN_CRASH_AFTER_MS"] = "5000";
  AppUnderTest app(environment);

  ASSERT_TRUE(wait_until([&] { return report_of("after").has_value(); }, 60s))
      << read_file(scratch.path() / "record") << app.process().stderr_text();
  const auto before = report_of("before");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["before"], "ok") << before->dump();
  const auto after = *report_of("after");
  EXPECT_NE(after["port"].dump(), after["old"].get<std::string>()) << after.dump();
  EXPECT_EQ(after["after"], "invalid invoke key") << after.dump();
  EXPECT_TRUE(app.process().running()) << app.process().stderr_text();
  app.process().signal(SIGTERM);
  EXPECT_TRUE(app.process().wait(20s).has_value());
}

}  // namespace
}  // namespace orrery::test
