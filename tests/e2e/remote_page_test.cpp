// Pages of the runtime in the main window call native commands through the bridge: what they may
// call, and the quit and restart paths they reach.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Calls a few commands, reports the outcomes to the stand-in, then runs `after`.
std::string test_page(const std::string& after) {
  return R"(<!doctype html><title>remote test</title><script>
(async () => {
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);
  const out = {};
  out.settings = await settle(window.__LOOM__.core.invoke("get_settings"));
  out.meta = await settle(window.__LOOM__.core.invoke("get_app_metadata"));
  out.quota = await settle(window.__LOOM__.core.invoke("quota_get"));
  out.token = await settle(window.__LOOM__.core.invoke("get_loom_token"));
  await fetch("/api/test-report", { method: "POST", body: JSON.stringify(out) });
  await new Promise((r) => setTimeout(r, 1000));
  )" + after +
         R"(
})();
</script>)";
}

class RemotePage : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
            {"ORRERY_STANDIN_TEST_PAGE", (scratch.path() / "page.html").string()}};
  }
  std::string record() const { return read_file(scratch.path() / "record"); }
  std::vector<json> reports() const {
    std::vector<json> out;
    const auto text = record();
    for (auto at = text.find("report "); at != std::string::npos;
         at = text.find("report ", at + 1)) {
      out.push_back(json::parse(text.substr(at + 7, text.find('\n', at) - at - 7), nullptr, false));
    }
    return out;
  }
  void write_page(const std::string& after) {
    write_file(scratch.path() / "page.html", test_page(after));
  }
  TempDir scratch;
};

TEST_F(RemotePage, MayCallTheUpdateCommandsOnlyAndQuitEndsEverythingCleanly) {
  write_page("");
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return !reports().empty(); }, test::hang_bound)) << record();
  const auto seen = reports().front();
  EXPECT_EQ(seen["settings"][0], "ok") << seen.dump();
  EXPECT_EQ(seen["settings"][1]["version"], 1);
  EXPECT_EQ(seen["meta"],
            json::array({"ok", json{{"version", "1.0.68"}, {"build", ""}, {"commit", ""}}}));
  EXPECT_EQ(seen["quota"], json::parse(R"(["err", "Command quota_get not allowed by ACL"])"));
  EXPECT_EQ(seen["token"], json::parse(R"(["err", "Command get_loom_token not allowed by ACL"])"));

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
  EXPECT_NE(record().find("shutdown token="), std::string::npos);
}

TEST_F(RemotePage, RestartAppStartsTheProgramAgain) {
  write_page(R"(await window.__LOOM__.core.invoke("restart_app");)");
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return !reports().empty(); }, test::hang_bound)) << record();
  // The next load only reports, so the restarted program does not restart again.
  write_page("");
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
  // The runtime was stopped before the restart, then a new program started a new one.
  ASSERT_TRUE(wait_until([&] { return reports().size() >= 2; }, test::hang_bound)) << record();
  const auto text = record();
  const auto first_stop = text.find("shutdown token=");
  ASSERT_NE(first_stop, std::string::npos);
  EXPECT_LT(first_stop, text.rfind("started pid="));

  // A third start hands over to the restarted copy, which is running; then it is told to quit.
  auto probe = app.start_again({});
  EXPECT_EQ(probe->wait(test::hang_bound), 0);
  const auto program = (binary_dir() / "orrery-desktop").string();
  const auto pids = capture("pgrep -f '^" + program + "'");
  ASSERT_FALSE(pids.empty());
  for (std::size_t at = 0; at < pids.size();) {
    const auto end = pids.find('\n', at);
    const auto pid = std::stoi(pids.substr(at, end - at));
    if (read_file("/proc/" + std::to_string(pid) + "/environ").find(app.home().string()) !=
        std::string::npos) {
      ::kill(pid, SIGTERM);
    }
    at = end == std::string::npos ? pids.size() : end + 1;
  }
  EXPECT_TRUE(
      wait_until([&] { return capture("pgrep -f '^" + program + "'").empty(); }, test::hang_bound));
}

}  // namespace
}  // namespace orrery::test
