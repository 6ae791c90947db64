// The Debian package of a release build, made with CPack and read back as a packager would:
// dpkg-deb, lintian, desktop-file-validate, appstreamcli and readelf.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "platform/autostart.hpp"
#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string identifier = "com.quellcraft.desktop";

// The release build the package is made from: configured like the CI's release build (and built
// by it beforehand, so that here it is up to date already).
CommandResult build_release_tree(const fs::path& tree) {
  // The configure switches turn the tests off, the packaged layout on and warnings into errors;
  // the RelWithDebInfo build type keeps debugging information, which the debug-symbol checks below
  // rely on.
  std::vector<std::string> configure = {"cmake",
                                        "-S",
                                        source_dir().string(),
                                        "-B",
                                        tree.string(),
                                        "-G",
                                        "Ninja",
                                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                        "-DORRERY_BUILD_TESTS=OFF",
                                        "-DORRERY_PACKAGED=ON",
                                        "-DORRERY_WERROR=ON"};
  // A non-empty ORRERY_COMPILER_LAUNCHER, fixed at compile time, becomes the launcher for both C
  // and C++ compiles; an empty one adds no switch.
  if (const std::string launcher = ORRERY_COMPILER_LAUNCHER; !launcher.empty()) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher);
    configure.push_back("-DCMAKE_C_COMPILER_LAUNCHER=" + launcher);
  }
  // A failed configure returns its own result at once, so the caller's assertion prints the
  // configure output rather than a later build error; configure gets 300 s, the build 1500 s.
  auto configured = run_command(configure, {}, 300s);
  if (configured.code != 0) {
    return configured;
  }
  return run_command({"cmake", "--build", tree.string(), "-j4"}, {}, 1500s);
}

// Splits on '\n' with getline: a trailing newline gives no empty last element, and empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(const fs::path& file) {
  // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length, its 4-byte type
  // (IHDR at bytes 12 to 15), and then width and height as big-endian 32-bit numbers at bytes 16
  // and 20.
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // be32 joins four bytes with the most significant first; for example, bytes 00 00 01 00 give
  // 256.
  const auto be32 = [&](int at) {
    return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
  };
  // A short read, from a missing file or one under 24 bytes, or a first chunk other than IHDR,
  // gives {0, 0}, which fails the size expectation for that icon.
  if (!in || std::string(reinterpret_cast<char*>(header + 12), 4) != "IHDR") {
    return {0, 0};
  }
  return {be32(16), be32(20)};
}

void expect_contents(const std::string& deb, const fs::path& root) {
  // dpkg-deb --contents lists each entry tar-style, with the path last on its line.
  const auto contents = run_command({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(contents.code, 0) << contents.output;
  std::vector<std::string> files = {
      "./usr/bin/orrery-desktop",
      "./usr/lib/orrery-desktop/orrery-server",
      "./usr/lib/orrery-desktop/dist/eval-ui/index.html",
      "./usr/share/applications/" + identifier + ".desktop",
      "./usr/share/metainfo/" + identifier + ".metainfo.xml",
      "./usr/share/man/man1/orrery-desktop.1.gz",
      "./usr/share/doc/orrery-desktop/copyright",
      "./usr/share/doc/orrery-desktop/changelog.gz",
  };
  // Each hicolor size directory is named NxN, for example 48 gives "48x48". The path is checked in
  // the listing with a leading "./" and in the extracted tree without it.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const auto dir = std::to_string(size) + "x" + std::to_string(size);
    const auto icon = "usr/share/icons/hicolor/" + dir + "/apps/" + identifier + ".png";
    files.push_back("./" + icon);
    EXPECT_EQ(png_size(root / icon), std::make_pair(size, size)) << icon;
  }
  for (const auto& file : files) {
    // The leading space and the trailing newline make the match whole, so a longer path that
    // starts or ends with the same text does not count.
    EXPECT_TRUE(contains(contents.output, " " + file + "\n")) << file;
  }

  // The dependencies are computed from the libraries the programs link.
  const auto depends = run_command({"dpkg-deb", "--field", deb, "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.output;
  // These are substring matches, so a dependency whose name carries a suffix after these words
  // also passes.
  for (const char* library : {"libc6", "libwxgtk-webview3.2", "libwebkit2gtk-4.0", "libsodium"}) {
    EXPECT_TRUE(contains(depends.output, library)) << depends.output;
  }
  // The description has a body under its summary line.
  const auto description = run_command({"dpkg-deb", "--field", deb, "Description"});
  // dpkg-deb prints the summary on the first line and the body on the lines after it, so three
  // lines means at least two lines of body.
  const auto description_lines = lines_of(description.output);
  EXPECT_GE(description_lines.size(), 3u) << description.output;

  // The changelog and the AppStream release list both end at this version.
  const auto version = run_command({"dpkg-deb", "--field", deb, "Version"});
  ASSERT_EQ(version.code, 0);
  // The first output line is the version; .at(0) throws on empty output, and gtest reports that as
  // a failure.
  const auto package_version = lines_of(version.output).at(0);
  const auto changelog =
      run_command({"gzip", "-dc", (root / "usr/share/doc/orrery-desktop/changelog.gz").string()});
  // The newest changelog entry must open with the Debian header form "orrery-desktop (<version>)
  // ".
  EXPECT_TRUE(changelog.output.starts_with("orrery-desktop (" + package_version + ") "))
      << changelog.output;
  // The packages the changelog names are the ones the build makes.
  const std::regex named_package(R"(\borrery-desktop-[a-z0-9](?:[a-z0-9.+-]*[a-z0-9])?)");
  for (std::sregex_iterator it(changelog.output.begin(), changelog.output.end(), named_package),
       end;
       it != end; ++it) {
    // Each named package must lie beside the .deb as a .deb or a .ddeb of the same version for
    // amd64, so a dbgsym name is met by the debug-symbol package.
    EXPECT_TRUE(fs::exists(fs::path(deb).parent_path() /
                           (it->str() + "_" + package_version + "_amd64.deb")) ||
                fs::exists(fs::path(deb).parent_path() /
                           (it->str() + "_" + package_version + "_amd64.ddeb")))
        << "the changelog names " << it->str() << ", which the build does not make";
  }
  const auto metainfo = read_file(root / "usr/share/metainfo" / (identifier + ".metainfo.xml"));
  // regex_search stops at the first release element in document order, so the top entry of the
  // release list must carry the package version.
  const std::regex first_release(R"re(<release version="([^"]+)")re");
  std::smatch release;
  ASSERT_TRUE(std::regex_search(metainfo, release, first_release)) << metainfo;
  EXPECT_EQ(release[1].str(), package_version);
}

// Every error and warning fails; the informational tags that are kept are each named in the
// README, with the reason.
void expect_lintian_clean(const std::string& deb) {
  const auto lintian = run_command({"lintian", "--pedantic", "--display-info",
                                    "--tag-display-limit", "0", "--fail-on", "error,warning", deb},
                                   {}, 300s);
  EXPECT_EQ(lintian.code, 0) << lintian.output;
  const auto readme = read_file(source_dir() / "README.md");
  // Group 1 is the severity letter and group 2 the tag. "[^:]*" lets the package name continue, so
  // lines for orrery-desktop-dbgsym match too.
  const std::regex tag_line(R"(^([EWIPX]): orrery-desktop[^:]*: ([a-z0-9-]+))");
  for (const auto& line : lines_of(lintian.output)) {
    std::smatch tag;
    if (!std::regex_search(line, tag, tag_line)) {
      continue;
    }
    // Repeats the exit-code check for each line, so a failure names the offending tag line.
    EXPECT_NE(tag[1].str(), "E") << line;
    EXPECT_NE(tag[1].str(), "W") << line;
    // Each tag that is kept must appear in the README in backticks, as `tag-name`.
    EXPECT_TRUE(contains(readme, "`" + tag[2].str() + "`")) << "not listed in the README: " << line;
  }
}

// readelf -n prints the GNU build-id note as "Build ID: <hex>". Without a match the result is
// empty, which the size assertion in expect_debug_symbols rejects.
std::string build_id(const fs::path& binary) {
  const auto notes = run_command({"readelf", "-n", "-W", binary.string()});
  std::smatch id;
  return std::regex_search(notes.output, id, std::regex(R"(Build ID: ([0-9a-f]+))")) ? id[1].str()
                                                                                     : "";
}

// The debug-symbol package: the full debugging information of both programs, found by their build
// ids, the programs linked to it, and as clean for lintian as the package itself.
void expect_debug_symbols(const fs::path& ddeb, const fs::path& root) {
  ASSERT_TRUE(fs::exists(ddeb)) << ddeb;
  // Given two field names, dpkg-deb prints "Name: value" lines, hence the exact expected text,
  // version included.
  const auto package = run_command({"dpkg-deb", "--field", ddeb.string(), "Package", "Depends"});
  EXPECT_EQ(package.output, "Package: orrery-desktop-dbgsym\nDepends: orrery-desktop (= 1.0.68)\n");
  // The debug package is unpacked beside the package root, inside the same temporary directory.
  const fs::path symbols = root.parent_path() / "dbgsym";
  const auto extracted = run_command({"dpkg-deb", "-x", ddeb.string(), symbols.string()});
  ASSERT_EQ(extracted.code, 0) << extracted.output;
  for (const char* binary : {"usr/bin/orrery-desktop", "usr/lib/orrery-desktop/orrery-server"}) {
    SCOPED_TRACE(binary);
    const auto id = build_id(root / binary);
    ASSERT_GT(id.size(), 2u);
    // The debug file lies under .build-id/<first two hex digits>/<the rest>.debug; for example, id
    // "ab12cd" gives "ab/12cd.debug".
    const auto debug =
        symbols / "usr/lib/debug/.build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    ASSERT_TRUE(fs::exists(debug)) << debug;
    // The debug file must carry the same build id as the program, so a lookup by id finds symbols
    // that match it.
    EXPECT_EQ(build_id(debug), id);
    const auto sections = run_command({"readelf", "-S", "-W", debug.string()});
    EXPECT_TRUE(contains(sections.output, " .debug_info ")) << sections.output;
    const auto linked = run_command({"readelf", "-S", "-W", (root / binary).string()});
    // The stripped program must carry a .gnu_debuglink section naming its separate debug file.
    EXPECT_TRUE(contains(linked.output, " .gnu_debuglink ")) << linked.output;
  }
  expect_lintian_clean(ddeb.string());
}

void expect_entries_valid(const fs::path& root) {
  const auto launcher = root / "usr/share/applications" / (identifier + ".desktop");
  const auto entry = read_file(launcher);
  // Each probe starts with '\n', so it must begin a line; GenericName= needs only the key, while
  // the other probes need the exact value up to the line's end.
  for (const char* line : {"\nStartupNotify=true\n", "\nX-GNOME-SingleWindow=true\n",
                           "\nGenericName=", "\nTryExec=orrery-desktop\n"}) {
    EXPECT_TRUE(contains(entry, line)) << line << "\n" << entry;
  }
  // The entry the program writes for start at login, for the installed program.
  TempDir autostart;
  const auto written = autostart.path() / (identifier + ".desktop");
  // The text comes from platform::autostart_entry_text with the installed executable's path, so
  // the validator sees what the packaged program would write.
  write_file(written, platform::autostart_entry_text({.identifier = identifier,
                                                      .name = "Zezud Loom",
                                                      .executable = "/usr/bin/orrery-desktop",
                                                      .args = {"--minimized"}}));
  for (const auto& file : {launcher, written}) {
    const auto validated = run_command({"desktop-file-validate", file.string()});
    EXPECT_EQ(validated.code, 0) << file << "\n" << validated.output;
    // Only empty output passes, so hints or warnings printed with exit code 0 still fail.
    EXPECT_EQ(validated.output, "") << file;
  }

  const auto metainfo = root / "usr/share/metainfo" / (identifier + ".metainfo.xml");
  // --no-net keeps the validator offline; --pedantic reports even the smallest issues.
  const auto validated =
      run_command({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
  EXPECT_EQ(validated.code, 0) << validated.output;
  EXPECT_TRUE(contains(validated.output, "Validation was successful")) << validated.output;
  const auto text = read_file(metainfo);
  EXPECT_TRUE(contains(text, "<launchable type=\"desktop-id\">" + identifier + ".desktop<"));
  EXPECT_TRUE(contains(text, "<screenshot type=\"default\">")) << text;
}

// As a packager checks: immediate binding, read-only relocations, position-independent, the
// stack protector and fortified library calls; and no symbols left in the package.
void expect_hardened(const fs::path& binary) {
  SCOPED_TRACE(binary.string());
  const auto dynamic = run_command({"readelf", "-d", "-W", binary.string()});
  // BIND_NOW resolves every symbol at load time; together with the GNU_RELRO segment checked next,
  // the relocated data can be made read-only after start.
  EXPECT_TRUE(contains(dynamic.output, "BIND_NOW")) << dynamic.output;
  const auto segments = run_command({"readelf", "-l", "-W", binary.string()});
  EXPECT_TRUE(contains(segments.output, "GNU_RELRO")) << segments.output;
  const auto header = run_command({"readelf", "-h", "-W", binary.string()});
  // readelf -h shows a position-independent executable as type DYN with this wording.
  EXPECT_TRUE(contains(header.output, "DYN (Position-Independent Executable file)"))
      << header.output;
  const auto symbols = run_command({"readelf", "--dyn-syms", "-W", binary.string()});
  // Code built with the stack protector imports __stack_chk_fail.
  EXPECT_TRUE(contains(symbols.output, " __stack_chk_fail@")) << "no stack protector";
  // Fortified calls show up as imported __<name>_chk symbols, for example __memcpy_chk. The
  // negative lookahead keeps __stack_chk_fail alone from passing this check.
  EXPECT_TRUE(std::regex_search(symbols.output, std::regex(R"( __(?!stack_)[a-z0-9_]+_chk@)")))
      << "no fortified calls";
  const auto sections = run_command({"readelf", "-S", "-W", binary.string()});
  // A stripped program has neither .symtab nor .debug_info; both belong in the debug-symbol
  // package.
  EXPECT_FALSE(contains(sections.output, " .symtab ")) << "not stripped";
  EXPECT_FALSE(contains(sections.output, " .debug_info ")) << "not stripped";
}

// The packaged stand-in serves and nothing else: the switches that make the test build's
// stand-in fail, hang or serve another page do nothing here.
void expect_standin_ignores_test_knobs(const fs::path& root) {
  TempDir home;
  const auto test_page = home.path() / "test-page.html";
  write_file(test_page, "<html><body>not the built page</body></html>");
  const auto record = home.path() / "record.txt";
  const std::map<std::string, std::string> serving_knobs = {
      {"HOME", home.path().string()},
      {"ORRERY_STANDIN_FAIL_HEALTH", "1"},
      {"ORRERY_STANDIN_CRASH_AFTER_MS", "1"},
      {"ORRERY_STANDIN_STDERR_LINES", "3"},
      {"ORRERY_STANDIN_TEST_PAGE", test_page.string()},
      {"ORRERY_STANDIN_RECORD", record.string()},
      {"ORRERY_STANDIN_SHUTDOWN_STATUS", "500"},
      {"ORRERY_STANDIN_IGNORE_SHUTDOWN", "1"},
  };
  const auto server = root / "usr/lib/orrery-desktop/orrery-server";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  // Each before-the-port variable gets a case of its own; the third case sets every variable that
  // applies once the server serves.
  const Case cases[] = {
      {"exit before the port",
       {{"HOME", home.path().string()}, {"ORRERY_STANDIN_EXIT_BEFORE_PORT", "3"}}},
      {"hang before the port",
       {{"HOME", home.path().string()}, {"ORRERY_STANDIN_HANG_BEFORE_PORT", "1"}}},
      {"serving knobs", serving_knobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With "--port 0" the server picks the port and prints it on stdout.
    Process standin(server, {"--port", "0"}, c.env);
    ASSERT_TRUE(wait_until([&] { return contains(standin.stdout_text(), "LISTEN_PORT="); },
                           test::hang_bound))
        << standin.stdout_text() << standin.stderr_text();
    const auto out = standin.stdout_text();
    // "LISTEN_PORT=" is 12 characters long, so substr starts at the digits, and stoi stops at the
    // first non-digit; for example, "LISTEN_PORT=51730\n" gives 51730.
    const auto port = std::stoi(out.substr(out.find("LISTEN_PORT=") + 12));
    const auto token_at = out.find("Loom token: ") + 12;
    // "Loom token: " is also 12 characters long; the token runs to the end of that line.
    const auto token = out.substr(token_at, out.find('\n', token_at) - token_at);
    httplib::Client client("127.0.0.1", port);
    const auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    // The served page must be the built one, marked by its token placeholder, and not the test
    // page written above.
    EXPECT_TRUE(contains(page->body, "__orrery_loom_token__")) << page->body;
    EXPECT_FALSE(contains(page->body, "not the built page"));
    // A stand-in that crashed on request would be gone well within this.
    EXPECT_FALSE(wait_until([&] { return !standin.running(); }, 1500ms));
    EXPECT_EQ(standin.stderr_text(), "");
    // Shutdown needs the token in X-Loom-Token. The 200 answer and exit status 0 show that the
    // shutdown-status and ignore-shutdown variables changed nothing.
    const auto stop =
        client.Post("/api/shutdown", httplib::Headers{{"X-Loom-Token", token}}, "", "text/plain");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
    EXPECT_EQ(standin.wait(test::hang_bound), 0);
  }
  // No case may have created the record file.
  EXPECT_FALSE(fs::exists(record));
}

TEST(DebianPackage, IsHardenedLintianCleanAndComplete) {
  const fs::path tree = ORRERY_PACKAGE_TREE;
  const auto built = build_release_tree(tree);
  ASSERT_EQ(built.code, 0) << built.output;

  TempDir out;
  // gzip keeps the test quick (lintian on Debian 12 does not read zstd); the release package uses
  // the configured compression.
  const auto packed =
      run_command({"cpack", "-G", "DEB", "--config", (tree / "CPackConfig.cmake").string(), "-B",
                   out.path().string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"},
                  {}, 600s);
  ASSERT_EQ(packed.code, 0) << packed.output;
  // Only the .deb extension qualifies, so the .ddeb is skipped; if several .deb files exist, the
  // last one iterated is kept, and directory order is unspecified.
  std::optional<fs::path> deb;
  for (const auto& file : fs::directory_iterator(out.path())) {
    if (file.path().extension() == ".deb") {
      deb = file.path();
    }
  }
  ASSERT_TRUE(deb) << packed.output;
  EXPECT_EQ(deb->filename(), "orrery-desktop_1.0.68_amd64.deb");

  const fs::path root = out.path() / "root";
  // The package is unpacked once; the contents, debug-symbol, entry, hardening and server checks
  // all read this tree.
  const auto extracted = run_command({"dpkg-deb", "-x", deb->string(), root.string()});
  ASSERT_EQ(extracted.code, 0) << extracted.output;

  expect_contents(deb->string(), root);
  expect_lintian_clean(deb->string());
  // The debug package is named by its fixed name and version, not searched for.
  expect_debug_symbols(out.path() / "orrery-desktop-dbgsym_1.0.68_amd64.ddeb", root);
  expect_entries_valid(root);
  for (const char* binary : {"usr/bin/orrery-desktop", "usr/lib/orrery-desktop/orrery-server"}) {
    expect_hardened(root / binary);
  }
  expect_standin_ignores_test_knobs(root);
}

}  // namespace
}  // namespace orrery::test
