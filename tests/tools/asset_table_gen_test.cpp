/*
 * Runs the asset_table_gen binary as a child process on folders built inside a temporary
 * directory, then checks its exit status, its standard error and the source it generates. One test
 * feeds a valid folder and checks the order of the table entries, the asset and digest counts, and
 * that a second run on the same input leaves the output's modification time unchanged. The other
 * test checks that each refused input ends with status 1 and a matching message, and that no
 * output file is left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Run {
  std::optional<int> status;
  std::string err;
};

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

// The wait is bounded at 60 seconds; a generator still running by then leaves status as nullopt,
// which fails the status checks instead of hanging the test.
Run generate(const fs::path& input, const fs::path& output) {
  test::Process gen(test::binary_dir() / "asset_table_gen", {input.string(), output.string()}, {});
  Run run;
  run.status = gen.wait(60s);
  run.err = gen.stderr_text();
  return run;
}

TEST(AssetTableGen, WritesSortedEntriesAndTheScriptDigests) {
  test::TempDir dir;
  const auto input = dir.path() / "out";
  put(input / "index.html", "<!doctype html>");
  put(input / "assets" / "b.js", "console.log(2)");
  put(input / "assets" / "a.js", "console.log(1)");
  put(input / "assets" / "a.css", "body{}");
  put(input / "empty.txt", "");
  const auto output = dir.path() / "gen" / "table.cpp";

  const auto run = generate(input, output);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto text = test::read_file(output);
  // The search includes the opening brace and both quotes, so it only finds a key where it is
  // written as a table entry: not in the generated "// key" comment lines, and not as the prefix
  // of a longer key.
  const auto at = [&](const char* key) { return text.find(std::string("{\"") + key + "\""); };
  ASSERT_NE(at("/assets/a.css"), std::string::npos);
  // Keys sort bytewise: "/assets/a.css" comes before "/assets/a.js" because 'c' < 'j', and
  // "/assets/b.js" comes before "/empty.txt" because 'a' < 'e'.
  EXPECT_LT(at("/assets/a.css"), at("/assets/a.js"));
  EXPECT_LT(at("/assets/a.js"), at("/assets/b.js"));
  EXPECT_LT(at("/assets/b.js"), at("/empty.txt"));
  EXPECT_LT(at("/empty.txt"), at("/index.html"));
  // All five files count as assets, including the empty one, but only the two .js files get a
  // script digest.
  EXPECT_NE(text.find("asset_count = 5;"), std::string::npos);
  EXPECT_NE(text.find("digest_count = 2;"), std::string::npos);

  // An unchanged input leaves the output untouched, so nothing recompiles.
  const auto written = fs::last_write_time(output);
  ASSERT_EQ(generate(input, output).status, 0);
  EXPECT_EQ(fs::last_write_time(output), written);
}

TEST(AssetTableGen, RefusesOutputWithoutAMainPageOrWithOddNames) {
  test::TempDir dir;
  const auto output = dir.path() / "table.cpp";

  const auto no_folder = generate(dir.path() / "missing", output);
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_NE(no_folder.err.find("front-end output folder not found"), std::string::npos);

  put(dir.path() / "a" / "lifecycle.html", "x");
  const auto no_index = generate(dir.path() / "a", output);
  EXPECT_EQ(no_index.status, 1);
  EXPECT_NE(no_index.err.find("the front-end output has no index.html"), std::string::npos);

  put(dir.path() / "b" / "index.html", "x");
  put(dir.path() / "b" / "bad\"name.js", "x");
  const auto odd = generate(dir.path() / "b", output);
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("unsupported character in asset path /bad\"name.js"), std::string::npos);
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace orrery
