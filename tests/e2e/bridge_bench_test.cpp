// The bridge benchmark on a few calls: its programs and script must keep working as the bridge
// changes. Nothing here is timed; only the shape of the report is checked.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/app_under_test.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

std::map<std::string, long> report_fields(const std::string& line) {
  std::map<std::string, long> fields;
  std::istringstream in(line);
  std::string pair;
  while (in >> pair) {
    const auto equals = pair.find('=');
    if (equals != std::string::npos) {
      fields[pair.substr(0, equals)] = std::stol(pair.substr(equals + 1));
    }
  }
  // Splits the line on whitespace and keeps each token shaped key=value, parsing the value with
  // std::stol. Tokens without '=' are dropped, a repeated key keeps its last value, and a value
  // that is not a number makes std::stol throw, which fails the test. For example, "calls=30
  // p50_us=12 done" gives {calls: 30, p50_us: 12}.
  return fields;
}

TEST(BridgeBenchmark, EachProgramReportsOrderedFiguresFromAFinePageClock) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  // The echo program runs twice, once with --engine, so both paths must print the same report. The
  // 30 and 40 are the call and event counts checked below.
  const Case cases[] = {
      {"bench-ipc-shell", {"30", "40"}},
      {"bench-ipc-echo", {"30", "40"}},
      {"bench-ipc-echo", {"--engine", "30", "40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.program, fmt::join(c.args, " ")));
    // Each case gets its own fresh directories, passed to the program as HOME, XDG_RUNTIME_DIR and
    // LOCALAPPDATA.
    test::TempDir home;
    test::TempDir runtime;
    test::Process bench(test::binary_dir() / c.program, c.args,
                        {{"HOME", home.path().string()},
                         {"XDG_RUNTIME_DIR", runtime.path().string()},
                         {"LOCALAPPDATA", home.path().string()}});
    ASSERT_EQ(bench.wait(120s), 0) << bench.stderr_text();
    auto out = bench.stdout_text();
    // Trailing newlines are stripped so that rfind finds the break before the last non-empty line.
    // If the output has no newline at all, rfind gives npos, npos + 1 wraps to 0, and the whole
    // output is parsed.
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    const auto fields = report_fields(out.substr(out.rfind('\n') + 1));
    for (const char* key : {"calls", "events", "min_us", "p50_us", "p99_us", "max_us", "events_us",
                            "events_per_s", "clock_us"}) {
      EXPECT_TRUE(fields.contains(key)) << key << " missing from: " << out;
    }
    // fields.at would throw on a missing key, so the value checks are skipped. HasFailure covers
    // the whole test, so after one case fails, later cases also skip these checks.
    if (HasFailure()) {
      continue;
    }
    EXPECT_EQ(fields.at("calls"), 30);
    EXPECT_EQ(fields.at("events"), 40);
    // The four latency figures must not decrease from min through p50 and p99 to max.
    EXPECT_LE(fields.at("min_us"), fields.at("p50_us"));
    EXPECT_LE(fields.at("p50_us"), fields.at("p99_us"));
    EXPECT_LE(fields.at("p99_us"), fields.at("max_us"));
    EXPECT_GT(fields.at("events_us"), 0);
    // One round trip takes well under a millisecond: a page clock in whole milliseconds (a page
    // that is not cross-origin isolated) could not time it.
    EXPECT_LT(fields.at("clock_us"), 1000);
  }
}

TEST(BridgeBenchmark, ScriptPrintsEveryRowWithRatios) {
  // Runs the script for one run of 20 calls and 20 events against the built programs, with stderr
  // merged into the captured text.
  const auto out = test::capture(fmt::format("'{}' '{}' 1 20 20 2>&1",
                                             (test::source_dir() / "scripts/bench-ipc").string(),
                                             test::binary_dir().string()));
  const std::string spread = R"(\d+/\d+/\d+)";
  const std::string ratio = R"(\d+\.\d\d)";
  for (const std::string row : {"fastest call", "p50", "p99", "slowest call", "burst"}) {
    // Each row is two spaces, its name, then spread, spread, ratio, spread and ratio separated by
    // spaces. For example, "  p50  10/12/15  20/22/25  1.83  9/9/9  0.75" matches.
    const std::regex shape(fmt::format(R"((^|\n)  {} +{} +{} +{} +{} +{}\n)", row, spread, spread,
                                       ratio, spread, ratio));
    EXPECT_TRUE(std::regex_search(out, shape)) << row << " in:\n" << out;
  }
  EXPECT_NE(out.find("runs: 1, each 20 calls and 20 events"), std::string::npos) << out;
}

}  // namespace
}  // namespace orrery
