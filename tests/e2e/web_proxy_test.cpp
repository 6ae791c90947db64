// The web view behind a proxy: the runtime on loopback is reached directly, other hosts through
// the user's proxy. The real program under Xvfb, the stand-in runtime serving a test page.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/recording_proxy.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(WebProxy, TheRuntimePageIsShownDirectlyWhileOtherHostsGoThroughTheProxy) {
  test::TempDir home;
  test::TempDir runtime_dir;
  test::TempDir appdata;
  test::TempDir scratch;
  // Answers everything itself, so a page request that went through it would show its text and
  // never reach the runtime.
  test::RecordingProxy proxy("<html><body>from the proxy</body></html>", "text/html");
  const auto page = scratch.path() / "page.html";
  // A host name that is not loopback; only a proxy can answer for it here.
  test::write_file(page, R"(<html><body><img src="http://outside.test/probe.png"></body></html>)");
  const auto record = scratch.path() / "record";
  test::Process app(test::binary_dir() / "orrery-desktop", {},
                    {{"HOME", home.path().string()},
                     {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
                     {"LOCALAPPDATA", appdata.path().string()},
                     {"NO_AT_BRIDGE", "1"},
                     {"ORRERY_STANDIN_RECORD", record.string()},
                     {"ORRERY_STANDIN_TEST_PAGE", page.string()},
                     {"http_proxy", proxy.url()},
                     {"https_proxy", proxy.url()},
                     {"all_proxy", proxy.url()},
                     {"no_proxy", ""},
                     {"NO_PROXY", ""}});
  const auto log = [&] {
    return test::read_file(appdata.path() / "Orrery" / "Logs" / "orrery.log");
  };
  const auto proxied = [&](std::string_view needle) {
    for (const auto& line : proxy.request_lines()) {
      if (line.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The outside request comes from the runtime's page, so the page was shown first.
  EXPECT_TRUE(test::wait_until([&] { return proxied("outside.test/probe.png"); }, 60s))
      << "log:\n"
      << log() << "\nrecord:\n"
      << test::read_file(record) << "\nproxied:\n"
      << fmt::format("{}", fmt::join(proxy.request_lines(), "\n"));
  EXPECT_NE(test::read_file(record).find("page /"), std::string::npos);
  EXPECT_FALSE(proxied("127.0.0.1"));
  EXPECT_FALSE(proxied("localhost"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(test::hang_bound), 0) << log();
}

}  // namespace
}  // namespace orrery
