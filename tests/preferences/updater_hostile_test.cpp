// A release host that turns against the user: addresses of other schemes, redirects out of
// https or to another host, a manifest or a package without end, error pages full of control
// bytes, and a valid signature over a release other than the one offered.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "framework/headless.hpp"
#include "preferences/updater.hpp"
#include "preferences/updater_fixture.hpp"
#include "support/recording_proxy.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* old_build = "old build";
constexpr std::size_t mib = 1024 * 1024;

// Kibibytes of one line ("VmHWM:", "VmRSS:") of this process's status.
std::uint64_t status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) {
      return std::stoull(line.substr(name.size()));
    }
  }
  return 0;
}

// Starts the peak resident size afresh, so that the peak measures only what follows.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Streams that never end, a manifest that crawls past its cap, an error page of control bytes,
// and redirects to places the updater must not go.
class HostileHost {
 public:
  HostileHost() {
    m_server.Get("/crawling.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [this](std::size_t offset, httplib::DataSink& sink) {
            // Past a quarter over the cap the rest takes until the host shuts down.
            if (offset >= mib + mib / 4) {
              wait_for_stop();
              return false;
            }
            std::this_thread::sleep_for(10ms);
            const std::string piece(64 * 1024, offset == 0 ? '{' : ' ');
            return sink.write(piece.data(), piece.size());
          });
    });
    for (const char* path : {"/endless.json", "/endless-package"}) {
      m_server.Get(path, [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t offset, httplib::DataSink& sink) {
                                           // A bound for a client that never stops reading, so that
                                           // a failing test ends.
                                           if (offset >= 256 * mib || m_stopping) {
                                             m_stream_ended = true;
                                             return false;
                                           }
                                           static const std::string piece(256 * 1024, 'x');
                                           if (!sink.write(piece.data(), piece.size())) {
                                             m_stream_ended = true;
                                             return false;
                                           }
                                           m_streamed += piece.size();
                                           return true;
                                         });
      });
    }
    m_server.Get("/error-page", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("\x1b]0;owned\x07\r\n" + std::string(300, 'A'), "text/plain");
    });
    m_server.Get("/to-another-host", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.0.2.1/pkg", 302);
    });
    // Sends the client on to "to" with the status in the address, whatever that status is.
    m_server.Get(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.get_param_value("to"));
    });
    m_server.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(m_port) + "/pkg", 302);
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~HostileHost() {
    m_stopping = true;
    m_server.stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::uint64_t streamed() const { return m_streamed.load(); }
  bool stream_ended() const { return m_stream_ended.load(); }
  void reset_stream() {
    m_streamed = 0;
    m_stream_ended = false;
  }

 private:
  void wait_for_stop() const {
    for (int i = 0; i < 600 && !m_stopping; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  httplib::Server m_server;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_streamed{0};
  std::atomic<bool> m_stream_ended{false};
  int m_port = 0;
  std::thread m_thread;
};

// An https host (the openssl tool's own server with a certificate made for the test) whose
// manifest address redirects to plain http on loopback.
class TlsRedirectHost {
 public:
  explicit TlsRedirectHost(const std::string& location) {
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    test::Process made("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key.string(), "-out", cert.string(), "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"},
                       {});
    if (made.wait(30s) != 0) {
      ADD_FAILURE() << "openssl req: " << made.stderr_text();
    }
    std::filesystem::create_directories(dir.path() / "desktop");
    // The server sends this file as the whole answer.
    test::write_file(
        dir.path() / "desktop" / "latest.json",
        "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    server = std::make_unique<test::Process>(
        "/usr/bin/openssl",
        std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-HTTP", "-cert",
                                 cert.string(), "-key", key.string()},
        std::map<std::string, std::string>{}, dir.path());
    const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    test::wait_until(
        [&] {
          std::smatch found;
          const std::string out = server->stdout_text();
          if (std::regex_search(out, found, accept)) {
            port = found[1];
          }
          return !port.empty();
        },
        30s);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port + path; }
  std::filesystem::path ca_file() const { return dir.path() / "cert.pem"; }

  test::TempDir dir;
  std::unique_ptr<test::Process> server;
  std::string port;
};

class HostileRelease : public ::testing::Test {
 protected:
  HostileRelease() { test::write_file(target, old_build); }

  UpdaterOptions options() const {
    return UpdaterOptions{.install_target = target,
                          .manifest_timeout = 10s,
                          .connect_timeout = 3s,
                          .stall_bytes_per_second = 1024,
                          .stall_time = 5s,
                          .package_cap = 4 * mib,
                          .trial_budget = 1500ms,
                          .ca_file = tls.ca_file().string()};
  }
  // One download and installation, as a page asks for it, against the manifest at `endpoint`.
  Result<json> install_from(const std::string& endpoint) {
    framework::AppConfig config;
    config.package.version = "1.0.68";
    config.updater.endpoints = {endpoint};
    config.updater.pubkey = key.pubkey_setting();
    // Kept to the end of the test: a failed fetch reports from a task of its own.
    const auto& app = *apps.emplace_back(std::make_unique<framework::HeadlessApp>(config));
    UpdaterState state;
    state.options = std::make_shared<const UpdaterOptions>(options());
    app.handle().manage(std::make_shared<UpdaterState>(state));
    auto wrapped = [](framework::AppHandle handle) -> framework::Task<std::optional<Result<json>>> {
      co_return std::optional<Result<json>>(co_await download_and_install_update(handle));
    };
    return *framework::tasks().block_on(wrapped(app.handle()));
  }
  std::vector<std::string> install_dir_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::unique_ptr<framework::HeadlessApp>> apps;
  test::UpdateServer server;
  HostileHost host;
  TlsRedirectHost tls{server.url("/desktop/latest.json")};
  test::MinisignKey key;
  test::TempDir install_dir;
  std::filesystem::path target = install_dir.path() / "orrery-desktop";
};

TEST_F(HostileRelease, EachHostileManifestIsRefusedWithItsTextAndTheGoodOnesInstall) {
  const std::string package = test::program_package("new build");
  const std::string plain_signature = key.sign(package, true, test::release_label("1.0.69"));
  const std::string manifest = server.url("/desktop/latest.json");
  const auto offering = [&](const std::string& version, const std::string& url,
                            const std::string& signature) {
    return test::manifest_text(version, url, signature);
  };
  const std::string refused = ": only https, or http to a loopback address";
  struct Case {
    std::string name;
    std::string endpoint;
    std::string manifest;  // served at the release host's manifest address
    std::string error;     // empty: installed
  };
  const std::vector<Case> cases = {
      {"a package at a file: address", manifest,
       offering("1.0.69", "file:///etc/passwd", plain_signature),
       "download: refused file:///etc/passwd" + refused},
      {"a manifest at a file: address", "file:///etc/passwd", "{}",
       "manifest: refused file:///etc/passwd" + refused},
      {"a package at a host that only begins like localhost", manifest,
       offering("1.0.69", "http://localhost.evil.test/orrery-desktop", plain_signature),
       "download: refused http://localhost.evil.test/orrery-desktop" + refused},
      {"a manifest at a host that only begins like a loopback address",
       "http://127.0.0.1.nip.io/desktop/latest.json", "{}",
       "manifest: refused http://127.0.0.1.nip.io/desktop/latest.json" + refused},
      {"an error page at an address with a user name and password", manifest,
       offering("1.0.69", host.url("/error-page?token=secret").insert(7, "deploy:S3CRET@"),
                plain_signature),
       "download: http 500 from " + host.url("/error-page") + ": ?]0;owned???" +
           std::string(108, 'A') + "\u2026"},
      {"a package at an ftp: address", manifest,
       offering("1.0.69", "ftp://127.0.0.1:21/orrery-desktop", plain_signature),
       "download: refused ftp://127.0.0.1:21/orrery-desktop" + refused},
      {"a package redirected to ftp:", manifest,
       offering("1.0.69", host.url("/to-ftp"), plain_signature),
       "network: redirect refused " + host.url("/pkg").replace(0, 4, "ftp") + refused},
      {"a package redirected to plain http on another host", manifest,
       offering("1.0.69", host.url("/to-another-host"), plain_signature),
       "network: redirect refused http://192.0.2.1/pkg" + refused},
      {"a manifest redirected from https to http", tls.url("/desktop/latest.json"),
       offering("1.0.69", server.url("/pkg"), plain_signature),
       "network: refused a redirect away from https (" + tls.url("/desktop/latest.json") + ")"},
      {"a 2 MiB manifest streamed slowly", host.url("/crawling.json"), "{}",
       "manifest: larger than 1048576 bytes at " + host.url("/crawling.json")},
      {"a manifest without end", host.url("/endless.json"), "{}",
       "manifest: larger than 1048576 bytes at " + host.url("/endless.json")},
      {"a package without end", manifest,
       offering("1.0.69", host.url("/endless-package"), plain_signature),
       "download: the package is larger than 4194304 bytes at " + host.url("/endless-package")},
      {"an error page of control bytes", manifest,
       offering("1.0.69", host.url("/error-page?token=secret"), plain_signature),
       "download: http 500 from " + host.url("/error-page") + ": ?]0;owned???" +
           std::string(108, 'A') + "\u2026"},
      {"an older package, validly signed as itself, offered as newer", manifest,
       offering("9.9.9", server.url("/pkg"), key.sign(package, true, "orrery-desktop 1.0.50")),
       "signature: the package is signed as version 1.0.50, but the manifest offers 9.9.9"},
      {"a package signed as the version offered", manifest,
       offering("1.0.69", server.url("/pkg"),
                key.sign(package, false, "orrery-desktop 1.0.69\ttimestamp:1765700000")),
       ""},
      {"a package whose signature names no version", manifest,
       offering("1.0.69", server.url("/pkg"), key.sign(package, true)),
       "signature: the package's signed label names no version"},
  };

  const std::uint64_t rss_before = status_kib("VmRSS:");
  reset_peak_rss();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(target, old_build);
    server.set_manifest(c.manifest);
    server.set_package(package);
    host.reset_stream();
    const int package_hits = server.package_hits();
    const auto start = std::chrono::steady_clock::now();
    const auto done = install_from(c.endpoint);
    const auto took = std::chrono::steady_clock::now() - start;

    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(test::read_file(target), package);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(test::read_file(target), old_build);
      EXPECT_EQ(done.error().find("root:"), std::string::npos) << "a local file was echoed";
      EXPECT_EQ(done.error().find_first_of(std::string("\x00\x07\x1b\r\n", 5)), std::string::npos);
      EXPECT_EQ(done.error().find("secret"), std::string::npos);
      EXPECT_EQ(done.error().find("S3CRET"), std::string::npos);
    }
    // Every transfer past its cap is cut at once, long before the host would stop sending.
    EXPECT_LT(took, 8s);
    if (c.endpoint == manifest && c.error.find("signed") != std::string::npos) {
      EXPECT_EQ(server.package_hits(), package_hits) << "refused before the download";
    }
    EXPECT_LT(host.streamed(), 32 * mib);
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"})
        << "a partial download was left behind";
  }
  const auto through_release_host = std::count_if(
      cases.begin(), cases.end(), [&](const Case& c) { return c.endpoint == manifest; });
  EXPECT_EQ(server.manifest_hits(), through_release_host)
      << "a manifest refused by address or redirect reached the release host";
  // A manifest or package held whole in memory would show here.
  const std::uint64_t peak = status_kib("VmHWM:");
  EXPECT_LT(peak, rss_before + 96 * 1024)
      << "peak resident size grew by " << (peak - rss_before) / 1024 << " MiB";
}

// The transfer library follows a Location on every 3xx answer, so whatever the code, the target is
// judged by the address rule before anything is asked of it, for the manifest and the package.
TEST_F(HostileRelease, RedirectsOfEveryCodeAreJudgedByTheAddressRule) {
  const std::string package = test::program_package("new build");
  const std::string signature = key.sign(package, true, test::release_label("1.0.69"));
  const std::string offer = test::manifest_text("1.0.69", server.url("/pkg"), signature);
  // What a refused target would serve; nothing may reach these.
  test::RecordingProxy manifest_elsewhere(offer);
  test::RecordingProxy package_elsewhere(package, "application/octet-stream");
  test::TempDir local;
  test::write_file(local.path() / "latest.json", offer);
  test::write_file(local.path() / "orrery-desktop", package);
  const auto port = [](const test::RecordingProxy& proxy) {
    const std::string url = proxy.url();
    return url.substr(url.rfind(':') + 1);
  };
  struct Target {
    const char* name;
    std::string manifest;
    std::string package;
    bool allowed;
  };
  const Target targets[] = {
      {"loopback http", server.url("/desktop/latest.json"), server.url("/pkg"), true},
      {"http to 0.0.0.0", "http://0.0.0.0:" + port(manifest_elsewhere) + "/desktop/latest.json",
       "http://0.0.0.0:" + port(package_elsewhere) + "/pkg", false},
      {"file:", "file://" + (local.path() / "latest.json").string(),
       "file://" + (local.path() / "orrery-desktop").string(), false},
      {"ftp:", "ftp://127.0.0.1:" + port(manifest_elsewhere) + "/desktop/latest.json",
       "ftp://127.0.0.1:" + port(package_elsewhere) + "/pkg", false},
  };
  const std::string refused = ": only https, or http to a loopback address";
  for (const int code : {300, 301, 302, 303, 305, 307, 308, 399}) {
    const std::string moved = host.url("/moved/" + std::to_string(code));
    for (const auto& to : targets) {
      for (const bool manifest_moved : {true, false}) {
        SCOPED_TRACE(::testing::Message() << code << " to " << to.name << " for the "
                                          << (manifest_moved ? "manifest" : "package"));
        test::write_file(target, old_build);
        server.set_package(package);
        std::string endpoint = server.url("/desktop/latest.json");
        std::string error;
        if (manifest_moved) {
          server.set_manifest(offer);
          endpoint = moved + "?to=" + to.manifest;
          error = "network: redirect refused " + to.manifest + refused + " (" + moved + ")";
        } else {
          server.set_manifest(
              test::manifest_text("1.0.69", moved + "?to=" + to.package, signature));
          error = "network: redirect refused " + to.package + refused;
        }
        const auto done = install_from(endpoint);
        if (to.allowed) {
          ASSERT_TRUE(done) << done.error();
          EXPECT_EQ(test::read_file(target), package);
        } else {
          ASSERT_FALSE(done);
          EXPECT_EQ(done.error(), error);
          EXPECT_EQ(test::read_file(target), old_build);
        }
      }
    }
  }
  EXPECT_EQ(manifest_elsewhere.connections(), 0) << "a refused manifest address was asked";
  EXPECT_EQ(package_elsewhere.connections(), 0) << "a refused package address was asked";
}

// Labels signed by the real tool: the package installs only when every version its label names is
// the one offered, whatever surrounds it; a label that names none is refused too.
TEST_F(HostileRelease, OnlyAPackageSignedAsTheOfferedVersionIsInstalled) {
  const std::string package = test::program_package("old release");
  const std::string no_version = "signature: the package's signed label names no version";
  const auto as = [](const std::string& version) {
    return "signature: the package is signed as version " + version +
           ", but the manifest offers 1.0.69";
  };
  struct Case {
    std::optional<std::string> label;  // none: the tool's own comment
    std::string error;                 // empty: installed
  };
  const Case cases[] = {
      {"orrery-desktop@1.0.50", as("1.0.50")},
      {"orrery-desktop/1.0.50", as("1.0.50")},
      {"=1.0.50", as("1.0.50")},
      {"(1.0.50)", as("1.0.50")},
      {"\"1.0.50\"", as("1.0.50")},
      {"v.1.0.50", as("1.0.50")},
      {"release-1.0.50", as("1.0.50")},
      {"version:1.0.50", as("1.0.50")},
      {"orrery\u2010desktop 1.0.50", as("1.0.50")},
      {"orrery\u2013desktop 1.0.50", as("1.0.50")},
      {"orrery\u00a0desktop 1.0.50", as("1.0.50")},
      {"OrreryDesktop 1.0.50", as("1.0.50")},
      {"orrery.desktop 1.0.50", as("1.0.50")},
      {"orrery-desktop 1.0.69 and 1.0.50", as("1.0.50")},
      {"Orrery Desktop\tv1.0.67-beta.1", as("1.0.67-beta.1")},
      {"orrery-desktop 1.0.69.1", as("1.0.69.1")},
      {"orrery-desktop 1.0.69-rc1", as("1.0.69-rc1")},
      {"orrery-desktop \uff11.\uff10.\uff16\uff19", as("???.???.??????")},
      {"orrery-desktop 1.0.69\ttimestamp:1765700000\tfile:orrery-desktop-1.0.50", as("1.0.50")},
      {std::nullopt, no_version},
      {"timestamp:1765700000\tfile:orrery-desktop\thashed", no_version},
      {"timestamp:1765700000\tfile:orrery-desktop-linux-x86_64\thashed\tbuild 7", no_version},
      {"nightly build of the shell", no_version},
      {"orrery-desktop 1.0.69", ""},
      {"orrery-desktop 1.0.69\ttimestamp:1765700000", ""},
      {"Orrery-Desktop v1.0.69 built 2026-12-01", ""},
      {"timestamp:1765700000\tfile:orrery-desktop-1.0.69\thashed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("(the tool's own comment)"));
    test::write_file(target, old_build);
    server.set_package(package);
    server.set_manifest(
        test::manifest_text("1.0.69", server.url("/pkg"), key.sign(package, true, c.label)));
    const int package_hits = server.package_hits();
    const auto done = install_from(server.url("/desktop/latest.json"));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(test::read_file(target), package);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(test::read_file(target), old_build);
      EXPECT_EQ(server.package_hits(), package_hits) << "refused before the download";
    }
  }
}

// A vendor signs more than its programs with one key: whatever validly signed file is offered,
// only a program for this machine replaces the installed one.
TEST_F(HostileRelease, OnlyAProgramForThisMachineIsInstalled) {
  std::string other_machine = test::program_header();
  other_machine[18] = static_cast<char>(0xb7);  // e_machine: AArch64
  other_machine[19] = 0;
  struct Case {
    const char* name;
    std::string package;
    bool installed;
  };
  const Case cases[] = {
      {"no bytes", "", false},
      {"a text file", "Release notes for 1.0.69\n", false},
      {"a program for another processor", other_machine + "code", false},
      {"a program for this machine", test::program_package("code"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(target, old_build);
    server.set_package(c.package);
    server.set_manifest(test::manifest_text(
        "1.0.69", server.url("/pkg"), key.sign(c.package, true, test::release_label("1.0.69"))));
    const auto done = install_from(server.url("/desktop/latest.json"));
    if (c.installed) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(test::read_file(target), c.package);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "install: the package is not a program for this machine");
      EXPECT_EQ(test::read_file(target), old_build);
    }
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
  }
}

// A file that passes every header check can still fail to start here, for want of a loader or a
// library a release built elsewhere needs: each such file, validly signed as the offered release,
// is run before it replaces anything, and refused with what went wrong.
TEST_F(HostileRelease, OnlyAProgramThatRunsHereAsTheOfferedVersionIsInstalled) {
  auto cases = test::broken_releases();
  cases.push_back({"the release itself", test::stand_in_release("1.0.69"), ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(target, old_build);
    server.set_package(c.program, false, 64 * 1024);
    server.set_manifest(test::manifest_text(
        "1.0.69", server.url("/pkg"), key.sign(c.program, true, test::release_label("1.0.69"))));
    const auto done = install_from(server.url("/desktop/latest.json"));
    if (c.reason.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(test::read_file(target) == c.program) << "the release was not installed";
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(test::matches_pattern(
          done.error(),
          "install: the downloaded program does not run on this machine: " + c.reason))
          << done.error();
      EXPECT_EQ(test::read_file(target), old_build);
    }
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
  }
}

// Built for a package manager: every update operation answers at once that the package manager
// brings the updates; nothing reaches the release host and no page is told of anything.
TEST(PackagedUpdater, AnswersWithoutAskingTheReleaseHost) {
  test::UpdateServer server;
  test::MinisignKey key;
  server.set_manifest(test::manifest_text("1.0.69", server.url("/pkg"), key.sign("new", true)));
  framework::AppConfig config;
  config.package.version = "1.0.68";
  config.updater.endpoints = {server.url("/desktop/latest.json")};
  config.updater.pubkey = key.pubkey_setting();
  config.updater.package_managed = true;
  framework::HeadlessApp app(config);
  UpdaterState state;
  app.handle().manage(std::make_shared<UpdaterState>(state));
  std::atomic<int> events{0};
  app.handle().listen_native([&](std::string_view, std::string_view, const auto&) { ++events; });

  const std::string notice(package_manager_notice);
  auto check =
      [](framework::AppHandle handle) -> framework::Task<std::optional<Result<UpdateCheckResult>>> {
    co_return std::optional(co_await run_update_check(handle));
  };
  const auto checked = *framework::tasks().block_on(check(app.handle()));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), notice);

  auto install = [](framework::AppHandle handle) -> framework::Task<std::optional<Result<json>>> {
    co_return std::optional(co_await download_and_install_update(handle));
  };
  const auto installed = *framework::tasks().block_on(install(app.handle()));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), notice);

  // The daily loop ends at once instead of checking (and would block here for ever otherwise).
  auto loop = [](framework::AppHandle handle) -> framework::Task<std::optional<bool>> {
    co_await auto_update_check_loop(
        handle,
        UpdateLoopTiming{
            .store_wait = 10ms, .day = 10ms, .retry = 10ms, .max_age = std::chrono::seconds(0)});
    co_return true;
  };
  EXPECT_TRUE(*framework::tasks().block_on(loop(app.handle())));

  EXPECT_FALSE(fetch_release(config.updater, "1.0.68", UpdaterOptions{}));
  EXPECT_EQ(server.manifest_hits(), 0);
  EXPECT_EQ(server.package_hits(), 0);
  EXPECT_EQ(events.load(), 0);
  EXPECT_TRUE(
      std::holds_alternative<update_status::Idle>(framework::tasks().block_on(read_status(state))));
}

}  // namespace
}  // namespace orrery::preferences
