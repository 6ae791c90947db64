// What the runtime's page stores in the browser lasts one run: the real program started twice in
// one home, the runtime on a new port each time, removes the first port's stored data at the
// second start and keeps the current port's.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/app_under_test.hpp"
#include "support/runtime_page_fixture.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* storing_page = R"(<!doctype html><title>stored data</title><script>
localStorage.setItem("kept", "for one run");
fetch("/api/test-report", { method: "POST", body: JSON.stringify({ step: "stored", port: location.port }) });
</script>)";

class StoredData : public RuntimePageFixture {
 protected:
  // The engine's local storage file of the runtime's page on `port`, in whichever folder of the
  // user's data the engine keeps it.
  static bool stored_for(const fs::path& home, const std::string& port) {
    std::error_code error;
    for (const auto& app : fs::directory_iterator(home / ".local" / "share", error)) {
      if (fs::exists(app.path() / "localstorage" / ("http_127.0.0.1_" + port + ".localstorage"))) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> ports() const {
    std::vector<std::string> out;
    for (const auto& report : reports()) {
      if (report.is_object() && report.value("step", "") == "stored") {
        out.push_back(report.value("port", ""));
      }
    }
    return out;
  }
};

TEST_F(StoredData, TheFormerPortsStoredDataGoesAtTheNextStartAndTheCurrentPortsStays) {
  write_file(scratch.path() / "page.html", storing_page);
  AppUnderTest app(env());
  ASSERT_TRUE(wait_until([&] { return ports().size() == 1; }, 60s)) << app.process().stderr_text();
  const auto first = ports().front();
  ASSERT_TRUE(wait_until([&] { return stored_for(app.home(), first); }, hang_bound));
  end(app);
  ASSERT_TRUE(stored_for(app.home(), first));

  auto again = app.start_again({});
  ASSERT_TRUE(wait_until([&] { return ports().size() == 2; }, 60s)) << again->stderr_text();
  const auto second = ports().back();
  ASSERT_NE(second, first);
  EXPECT_TRUE(wait_until([&] { return !stored_for(app.home(), first); }, hang_bound));
  EXPECT_TRUE(wait_until([&] { return stored_for(app.home(), second); }, hang_bound));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(hang_bound), 0) << again->stderr_text();
}

}  // namespace
}  // namespace orrery::test
