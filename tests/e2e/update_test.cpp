// The whole road of an update in the running program: a page asks for the check, the download
// and the restart; a loopback release host answers with a manifest and a package behind a
// redirect, signed by the real minisign tool. The package is a copy of the built shell restamped
// with a higher version.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "preferences/updater_fixture.hpp"
#include "support/build_stamp.hpp"
#include "support/desktop_probe.hpp"
#include "support/release_stand_in.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* new_version = "9.9.9";

// The old program checks, downloads and restarts; any other version only says who it is.
constexpr const char* update_page = R"(<!doctype html><title>update test</title><script>
(async () => {
  for (let i = 0; i < 200 && !window.__LOOM__; i++) await new Promise((r) => setTimeout(r, 25));
  const api = window.__LOOM__;
  const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (o) => fetch("/api/test-report", { method: "POST", body: JSON.stringify(o) });
  const meta = await settle(api.core.invoke("get_app_metadata"));
  if (meta[0] !== "ok" || meta[1].version !== "1.0.68") {
    await report({ phase: "started", meta });
    return;
  }
  const progress = [];
  const restart = [];
  const errors = [];
  await api.event.listen("updater://progress", (e) => progress.push(e.payload));
  await api.event.listen("updater://restart-required", (e) => restart.push(e.payload));
  await api.event.listen("updater://error", (e) => errors.push(e.payload));
  // The daily check runs at start too; while it holds the updater, a check answers from the
  // status and a download is refused, so both are asked again.
  let check;
  for (let i = 0; i < 40; i++) {
    check = await settle(api.core.invoke("check_for_updates"));
    if (check[0] === "ok" && check[1].available) break;
    await sleep(250);
  }
  let install;
  for (let i = 0; i < 40; i++) {
    install = await settle(api.core.invoke("download_and_install_update"));
    if (install[1] !== "an update operation is already in progress") break;
    await sleep(250);
  }
  await sleep(1000);
  await report({ phase: "updated", meta, check, install, progress: progress.length,
                 last: progress[progress.length - 1] ?? null, restart, errors });
  if (install[0] === "ok") await api.core.invoke("restart_app");
})();
</script>)";

class UpdateEndToEnd : public ::testing::Test {
 protected:
  UpdateEndToEnd() {
    std::filesystem::copy_file(binary_dir() / "orrery-desktop", installed());
    std::filesystem::copy_file(binary_dir() / "orrery-server", install.path() / "orrery-server");
    stamp_build_settings(installed(), release_host());
    write_file(scratch.path() / "page.html", update_page);
  }
  ~UpdateEndToEnd() override { stop_every_copy(); }

  std::filesystem::path installed() const { return install.path() / "orrery-desktop"; }
  std::map<std::string, std::string> release_host() const {
    return {{"updater_endpoint", server.url("/desktop/latest.json")},
            {"updater_pubkey", key.pubkey_setting()}};
  }

  // The built shell restamped with the new version, for the same release host.
  std::filesystem::path package() const {
    const auto copy = scratch.path() / "package";
    std::filesystem::copy_file(binary_dir() / "orrery-desktop", copy);
    auto settings = release_host();
    settings["version"] = new_version;
    stamp_build_settings(copy, settings);
    return copy;
  }
  void publish(const std::filesystem::path& signed_file, std::string served_bytes) {
    server.set_manifest(manifest_text(new_version, server.url("/download"),
                                      key.sign_file(signed_file, true, release_label(new_version)),
                                      "Better updates"));
    server.set_package(std::move(served_bytes), false, 1 << 20);
  }

  // With `test_page` false the runtime serves the built pages: the shell's own main page.
  std::unique_ptr<Process> start(bool test_page = true) {
    std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
        {"LOCALAPPDATA", local.path().string()},
        {"NO_AT_BRIDGE", "1"},
        {"ORRERY_STANDIN_RECORD", (scratch.path() / "record").string()},
        {"ORRERY_STANDIN_TEST_PAGE", (scratch.path() / "page.html").string()},
    };
    if (!test_page) {
      // The copied runtime has no pages beside it: it serves the build's.
      env.erase("ORRERY_STANDIN_TEST_PAGE");
      env["ORRERY_UI_DIST"] = (binary_dir() / "dist" / "eval-ui").string();
    }
    return std::make_unique<Process>(installed(), std::vector<std::string>{}, env);
  }

  std::vector<json> reports(const std::string& phase) const {
    std::vector<json> out;
    const auto text = read_file(scratch.path() / "record");
    for (auto at = text.find("report "); at != std::string::npos;
         at = text.find("report ", at + 1)) {
      auto seen = json::parse(text.substr(at + 7, text.find('\n', at) - at - 7), nullptr, false);
      if (seen.is_object() && seen.value("phase", "") == phase) {
        out.push_back(std::move(seen));
      }
    }
    return out;
  }

  // Processes whose executable is the installed file as it is now (not a replaced one).
  std::vector<pid_t> running_copies() const {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) == installed()) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }
  void stop_every_copy() const {
    for (const pid_t pid : running_copies()) {
      ::kill(pid, SIGTERM);
    }
    wait_until([&] { return running_copies().empty(); }, 20s);
    for (const pid_t pid : running_copies()) {
      ::kill(pid, SIGKILL);
    }
  }
  std::string log_text() const {
    return read_file(local.path() / "Orrery" / "Logs" / "orrery.log");
  }

  // The page's download is refused with `refusal`, which reaches it as the reply and the event;
  // the old program runs on from an unchanged file.
  void expect_refused(const std::string& refusal) {
    const std::string before = read_binary(installed());
    auto old_program = start();

    ASSERT_TRUE(wait_until([&] { return !reports("updated").empty(); }, 90s))
        << read_file(scratch.path() / "record") << log_text();
    const json seen = reports("updated").front();
    EXPECT_EQ(seen["check"][1]["version"], new_version) << seen.dump();
    EXPECT_EQ(seen["install"], json::array({"err", refusal})) << seen.dump();
    EXPECT_EQ(seen["errors"], json::array({json{{"message", refusal}}}));
    EXPECT_EQ(seen["restart"], json::array());

    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(old_program->running());
    EXPECT_TRUE(read_binary(installed()) == before) << "the installed program was changed";
    EXPECT_TRUE(reports("started").empty());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"orrery-desktop", "orrery-server"}));
  }

  TempDir install;
  TempDir scratch;
  TempDir home;
  TempDir runtime;
  TempDir local;
  MinisignKey key;
  UpdateServer server;
};

TEST_F(UpdateEndToEnd, InstallsTheSignedReleaseAndRestartsIntoIt) {
  const auto release_file = package();
  const std::string release = read_binary(release_file);
  publish(release_file, release);
  auto old_program = start();

  ASSERT_TRUE(wait_until([&] { return !reports("updated").empty(); }, 90s))
      << read_file(scratch.path() / "record") << log_text();
  const json seen = reports("updated").front();
  EXPECT_EQ(seen["check"], json::parse(R"(["ok", {"available": true, "version": "9.9.9",
                                             "notes": "Better updates"}])"))
      << seen.dump();
  EXPECT_EQ(seen["install"], json::parse(R"(["ok", null])")) << seen.dump() << log_text();
  EXPECT_GT(seen["progress"].get<int>(), 0) << seen.dump();
  EXPECT_EQ(seen["last"], (json{{"bytes", release.size()}, {"total", release.size()}}));
  EXPECT_EQ(seen["restart"], json::parse(R"([{"version": "9.9.9", "notes": "Better updates"}])"));
  EXPECT_EQ(seen["errors"], json::array());
  EXPECT_GE(server.redirect_hits(), 1) << "the package came through the redirect";

  // The old program hands over and ends; the new one starts from the same path.
  EXPECT_EQ(old_program->wait(test::hang_bound), 0) << log_text();
  ASSERT_TRUE(wait_until([&] { return !reports("started").empty(); }, 90s))
      << read_file(scratch.path() / "record") << log_text();
  EXPECT_EQ(reports("started").front()["meta"],
            json::array({"ok", json{{"version", "9.9.9"}, {"build", ""}, {"commit", ""}}}));
  EXPECT_TRUE(read_binary(installed()) == release) << "the installed program is not the release";
  const auto copies = running_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies.front(), old_program->pid());
  EXPECT_EQ(log_text().find("restart failed"), std::string::npos) << log_text();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(install.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"orrery-desktop", "orrery-server"}));
}

TEST_F(UpdateEndToEnd, ATamperedPackageIsRefusedAndTheOldProgramRunsOn) {
  const auto release_file = package();
  std::string tampered = read_binary(release_file);
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  publish(release_file, std::move(tampered));
  expect_refused("signature: the package does not match its signature");
}

// A release that does not start here, or says it is another version, never replaces the program:
// each is run before the swap. A library starts as nothing; the real shell stamped 9.9.8 says so.
TEST_F(UpdateEndToEnd, ASignedFileThatDoesNotRunHereIsRefusedAndTheOldProgramRunsOn) {
  const auto library = scratch.path() / "library";
  write_file(library, loaded_library("libsodium"));
  publish(library, read_binary(library));
  expect_refused(
      "install: the downloaded program does not run on this machine: it ended by signal 11 "
      "(Segmentation fault)");
}

TEST_F(UpdateEndToEnd, ABuildThatNamesAnotherVersionIsRefusedAndTheOldProgramRunsOn) {
  const auto other = scratch.path() / "other";
  std::filesystem::copy_file(binary_dir() / "orrery-desktop", other);
  auto settings = release_host();
  settings["version"] = "9.9.8";
  stamp_build_settings(other, settings);
  publish(other, read_binary(other));
  expect_refused(
      "install: the downloaded program does not run on this machine: it printed `orrery-desktop "
      "9.9.8`, not `orrery-desktop 9.9.9`");
}

// Asked for its version, the program prints it and ends: no window, no log, no settings, no
// single-instance check, nothing written in the home, whether or not a copy already runs.
TEST(VersionMode, PrintsTheStampedVersionAndTouchesNothing) {
  const TempDir home;
  const TempDir runtime;
  const TempDir install;
  const auto copy = install.path() / "orrery-desktop";
  std::filesystem::copy_file(binary_dir() / "orrery-desktop", copy);
  stamp_build_settings(copy, {{"version", "9.9.9"}});
  for (const auto& [program, version] :
       {std::pair{binary_dir() / "orrery-desktop", std::string("1.0.68")},
        std::pair{copy, std::string("9.9.9")}}) {
    SCOPED_TRACE(program.string());
    Process asked(program, {"--version"},
                  {{"HOME", home.path().string()},
                   {"XDG_RUNTIME_DIR", runtime.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"LOCALAPPDATA", (home.path() / "local").string()},
                   {"DISPLAY", ""}});
    EXPECT_EQ(asked.wait(30s), 0) << asked.stderr_text();
    EXPECT_EQ(asked.stdout_text(), "orrery-desktop " + version + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the version mode wrote in the home";
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "the version mode made a lock";
}

// The vendor's key also signs files that are no program (notes, builds for other machines): one
// of them, validly signed as the offered release, does not replace the program.
TEST_F(UpdateEndToEnd, ASignedFileThatIsNoProgramIsRefusedAndTheOldProgramRunsOn) {
  const auto notes = scratch.path() / "notes.txt";
  write_file(notes, "Release notes for 9.9.9: better updates.\n");
  publish(notes, read_file(notes));
  expect_refused("install: the package is not a program for this machine");
}

// A host that names a version of a megabyte has it refused; the main page shows the short
// refusal, none of the host's text.
TEST_F(UpdateEndToEnd, AnOversizedVersionIsRefusedAndThePageShowsNoneOfIt) {
  const std::string digits(1'000'000, '1');
  server.set_manifest(manifest_text(digits + ".0.0", server.url("/pkg"), key.sign("new", true)));
  auto program = start(false);

  std::string main_window;
  ASSERT_TRUE(wait_until([&] { return !(main_window = window_id("Zezud Loom")).empty(); }, 60s))
      << log_text();
  const std::string main_text = wait_for_page_text(main_window, "Update failed", 90s);
  EXPECT_NE(main_text.find("Update failed: manifest: version text longer than 64 bytes"),
            std::string::npos)
      << main_text.substr(0, 2000) << log_text();
  EXPECT_EQ(main_text.find(digits.substr(0, 65)), std::string::npos)
      << "the host's text reached the page";
  EXPECT_TRUE(program->running());
  EXPECT_EQ(server.package_hits(), 0);
}

// Names of the install folder's entries, links included, in order.
std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A package cut short leaves nothing beside the program: one from an earlier run goes at the
// next start, before any download, and one under way goes with the program's exit.
TEST_F(UpdateEndToEnd, NoPartialDownloadOutlivesTheProgram) {
  const std::string leftover = ".orrery-desktop.update-Ab12Cd";
  write_file(install.path() / leftover, "half a package of an earlier run");
  // A link of the same pattern is not the program's to remove, nor what it points to.
  const std::string link = ".orrery-desktop.update-L1nk00";
  write_file(scratch.path() / "precious", "kept");
  std::filesystem::create_symlink(scratch.path() / "precious", install.path() / link);
  const auto release_file = package();
  publish(release_file, read_binary(release_file));
  server.close_gate();

  {
    // The shell's own main page asks for no download.
    auto program = start(false);
    EXPECT_TRUE(
        wait_until([&] { return !std::filesystem::exists(install.path() / leftover); }, 90s))
        << log_text();
    EXPECT_EQ(server.package_hits(), 0);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(test::hang_bound), 0) << log_text();
  }
  EXPECT_EQ(entries_of(install.path()),
            (std::vector<std::string>{link, "orrery-desktop", "orrery-server"}));

  // The page asks for the download, whose first piece arrives and the rest waits at the gate.
  auto program = start();
  const auto staged = [&] {
    for (const auto& name : entries_of(install.path())) {
      if (name.starts_with(".orrery-desktop.update-") && name != link) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_until(staged, 90s)) << log_text();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(test::hang_bound), 0) << log_text();
  server.open_gate();
  EXPECT_EQ(entries_of(install.path()),
            (std::vector<std::string>{link, "orrery-desktop", "orrery-server"}));
  EXPECT_EQ(read_file(scratch.path() / "precious"), "kept");
}

// A copy built for a package manager never asks the release host at start, and its main page says
// where its updates come from instead.
TEST_F(UpdateEndToEnd, APackagedCopyLeavesUpdatesToThePackageManager) {
  auto settings = release_host();
  settings["packaged"] = "1";
  stamp_build_settings(installed(), settings);
  // A release the host would offer, were it asked.
  const auto release_file = scratch.path() / "release";
  write_file(release_file, "new build");
  publish(release_file, "new build");
  const std::string notice = "Updates of this install come from the package manager.";
  auto program = start(false);

  std::string main_window;
  ASSERT_TRUE(wait_until([&] { return !(main_window = window_id("Zezud Loom")).empty(); }, 60s))
      << log_text();
  const std::string main_text = wait_for_page_text(main_window, notice, 90s);
  EXPECT_NE(main_text.find(notice), std::string::npos) << main_text << log_text();
  EXPECT_EQ(main_text.find("Update failed"), std::string::npos) << main_text;

  EXPECT_TRUE(program->running());
  EXPECT_EQ(server.manifest_hits(), 0) << "the release host was asked";
  EXPECT_EQ(server.package_hits(), 0);
}

}  // namespace
}  // namespace orrery::test
