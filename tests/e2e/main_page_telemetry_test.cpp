// The built main page, served by the stand-in runtime in the real program's main window, sends
// its usage events only when the telemetry gate says yes.

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class MainPageTelemetry : public ::testing::Test {
 protected:
  std::filesystem::path record_path() const { return scratch.path() / "record"; }
  std::filesystem::path telemetry_path() const { return scratch.path() / "telemetry"; }

  // Starts the program with telemetry allowed or not in the settings file; `page_query` is the
  // query the main page is opened with.
  std::unique_ptr<AppUnderTest> start(bool telemetry_enabled, const std::string& page_query = "") {
    std::filesystem::create_directories(home.path() / ".orrery");
    write_file(
        home.path() / ".orrery" / "settings.json",
        json{{"version", 1}, {"privacy", {{"telemetry_enabled", telemetry_enabled}}}}.dump(2));
    std::map<std::string, std::string> env{
        {"HOME", home.path().string()},
        {"ORRERY_STANDIN_RECORD", record_path().string()},
        {"ORRERY_STANDIN_TELEMETRY", telemetry_path().string()},
        {"ORRERY_UI_DIST", (source_dir() / "dist" / "eval-ui").string()},
    };
    if (!page_query.empty()) {
      env["ORRERY_STANDIN_PAGE_QUERY"] = page_query;
    }
    return std::make_unique<AppUnderTest>(env);
  }

  // The page's script runs once it opened the submissions stream.
  bool page_is_running() const {
    return wait_until(
        [&] { return read_file(record_path()).find("submissions stream") != std::string::npos; },
        60s);
  }

  // The stream events the stand-in received, parsed.
  std::vector<json> stream_events() const {
    std::vector<json> out;
    const auto text = read_file(telemetry_path());
    for (std::size_t at = 0; at < text.size();) {
      const auto end = std::min(text.find('\n', at), text.size());
      const auto line = text.substr(at, end - at);
      if (line.rfind("sse ", 0) == 0) {
        out.push_back(json::parse(line.substr(4), nullptr, false));
      }
      at = end + 1;
    }
    return out;
  }

  static void quit(AppUnderTest& app) {
    app.process().signal(SIGTERM);
    EXPECT_EQ(app.process().wait(test::hang_bound), 0);
  }

  TempDir home;
  TempDir scratch;
};

TEST_F(MainPageTelemetry, AllowedInTheSettingsSendsConnectedOnce) {
  auto app = start(true);
  ASSERT_TRUE(page_is_running()) << read_file(record_path());
  ASSERT_TRUE(wait_until([&] { return !stream_events().empty(); }, test::hang_bound))
      << read_file(record_path());
  // Time for a second one to arrive, if the page were to send it again.
  std::this_thread::sleep_for(3s);
  const auto events = stream_events();
  ASSERT_EQ(events.size(), 1u) << read_file(telemetry_path());
  const auto& connected = events.front();
  EXPECT_EQ(connected.value("event", ""), "connected");
  EXPECT_EQ(connected.value("sourceTier", ""), "platform-proxy");
  EXPECT_FALSE(connected.value("sessionId", "").empty());
  EXPECT_TRUE(connected["timestamp"].is_number_integer());
  EXPECT_FALSE(connected.contains("durationSinceOpenMs"));
  quit(*app);
}

struct SilentCase {
  const char* name;
  bool telemetry_enabled;
  const char* page_query;
};

class MainPageTelemetrySilent : public MainPageTelemetry,
                                public ::testing::WithParamInterface<SilentCase> {};

TEST_P(MainPageTelemetrySilent, SendsNothing) {
  auto app = start(GetParam().telemetry_enabled, GetParam().page_query);
  ASSERT_TRUE(page_is_running()) << read_file(record_path());
  if (*GetParam().page_query != '\0') {
    EXPECT_NE(read_file(record_path()).find("page /index.html"), std::string::npos);
  }
  // Longer than an allowed page takes to send "connected" after opening the stream.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(read_file(telemetry_path()), "");
  quit(*app);
}

INSTANTIATE_TEST_SUITE_P(MainPageTelemetryGate, MainPageTelemetrySilent,
                         ::testing::Values(SilentCase{"QueryDisablesTelemetry", true,
                                                      "disableTelemetry=1"},
                                           SilentCase{"SettingOff", false, ""}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace orrery::test
