// The runtime's page in "main" reaches the updater plugin and is still refused what its grant
// leaves out.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The page waits up to 200 × 25 ms = 5 s for the bridge. It settles each call to ["ok", value] or
// ["err", error], so a refusal does not stop the calls after it. It then posts all five outcomes
// at once.
constexpr const char* page = R"(<!doctype html><title>remote plugins</title><script>
(async () => {
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);
  const out = {};
  out.check = await settle(window.__LOOM__.core.invoke("updater.check", {}));
  out.install = await settle(window.__LOOM__.core.invoke("updater.install", {}));
  out.token = await settle(window.__LOOM__.core.invoke("get_loom_token"));
  out.open = await settle(window.__LOOM__.core.invoke("dialog.open", { directory: true }));
  out.notify = await settle(window.__LOOM__.core.invoke("notification.notify", { title: "x" }));
  await fetch("/api/test-report", { method: "POST", body: JSON.stringify(out) });
})();
</script>)";

TEST(RemotePlugins, TheRuntimesPageGetsAnUpdaterAnswerAndNoDialogOrToken) {
  TempDir scratch;
  write_file(scratch.path() / "page.html", page);
  AppUnderTest app({{"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
                    {"ORRERY_STANDIN_TEST_PAGE", (scratch.path() / "page.html").string()}});
  const auto record = [&] { return read_file(scratch.path() / "record"); };
  ASSERT_TRUE(wait_until([&] { return record().find("report ") != std::string::npos; }, 90s))
      << record();
  const auto text = record();
  // 7 is the length of "report ". The JSON runs from there to the end of that line.
  const auto at = text.find("report ") + 7;
  const auto seen = json::parse(text.substr(at, text.find('\n', at) - at));

  // The check is answered by the shell's update code: no update server is reachable here, so
  // the answer is that code's error, never the plugin's absence or a refusal.
  ASSERT_TRUE(seen["check"].is_array()) << seen.dump();
  // An "ok" answer passes as it is. Only an error's text is checked: it must be non-empty and name
  // neither a missing command nor a refusal.
  if (seen["check"][0] == "err") {
    const auto error = seen["check"][1].get<std::string>();
    EXPECT_EQ(error.find("not found"), std::string::npos) << error;
    EXPECT_EQ(error.find("not allowed"), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
  }
  // This error comes from the updater itself, which shows the call got past the grant.
  EXPECT_EQ(seen["install"], json::parse(R"(["err", "no downloaded update to install"])"));
  EXPECT_EQ(seen["token"], json::parse(R"(["err", "Command get_loom_token not allowed by ACL"])"));
  // Each refused call is named in the refusal's message.
  EXPECT_EQ(seen["open"], json::parse(R"(["err", "Command dialog.open not allowed by ACL"])"));
  EXPECT_EQ(seen["notify"],
            json::parse(R"(["err", "Command notification.notify not allowed by ACL"])"));

  // A zero exit after SIGTERM means the program ended through its own shutdown.
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

}  // namespace
}  // namespace orrery::test
