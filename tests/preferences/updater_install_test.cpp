// The download and installation against a release host as it really behaves: redirects, stalls,
// cancels at every point of the road, leftovers of a crashed run, and a folder this user cannot
// write.

#include "preferences/updater.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "framework/headless.hpp"
#include "platform/install_files.hpp"
#include "preferences/updater_fixture.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr const char* installed_build = "old build";

class UpdateRoad : public ::testing::Test {
 protected:
  UpdateRoad() : app(config()) {
    // Each test starts with the old build at the target, so a refused or cancelled update can be
    // shown by reading that text back.
    test::write_file(target, installed_build);
    // The limits are tight enough to show a stall within seconds. after_step goes through the
    // on_step member, so a test can hook an install step after the options are frozen into a
    // shared const object.
    state.options = std::make_shared<const UpdaterOptions>(
        UpdaterOptions{.install_target = target,
                       .manifest_timeout = 3s,
                       .connect_timeout = 3s,
                       .stall_bytes_per_second = 1024,
                       .stall_time = 1s,
                       .after_step = [this](InstallStep step) {
                         // on_step is reset to nullptr between cases, and calling an empty
                         // std::function throws, so it is checked first.
                         if (on_step) {
                           on_step(step);
                         }
                       }});
    // The app gets a copy of state; the tests keep observing the run through state's pointer
    // members, such as status and cancel_requested.
    app.handle().manage(std::make_shared<UpdaterState>(state));
    app.handle().listen_native(
        [this](std::string_view, std::string_view event, const ordered_json& payload) {
          // The listener may be called from task threads while the test thread or a detached
          // cancel thread reads events, so every access to events takes mutex.
          if (event.starts_with("updater://")) {
            const std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
          }
        });
  }

  framework::AppConfig config() const {
    framework::AppConfig config;
    // The running version is below the 1.0.69 that offer() puts in the manifest, so the offer
    // counts as newer.
    config.package.version = "1.0.68";
    config.updater.endpoints = {server.url("/desktop/latest.json")};
    config.updater.pubkey = key.pubkey_setting();
    return config;
  }
  // The manifest names the redirecting address, as release hosts do.
  void offer(const std::string& package, const std::string& path = "/download") {
    // The signature is the prehashed form with the 1.0.69 release label, so the label check
    // passes. The default path /download is the one the server redirects.
    server.set_manifest(test::manifest_text(
        "1.0.69", server.url(path), key.sign(package, true, test::release_label("1.0.69"))));
    server.set_package(package);
  }
  Result<json> install() {
    // block_on needs a default-constructible result, so the Result is wrapped in an optional; the
    // coroutine always co_returns a value, so the dereference below always finds one.
    auto wrapped = [](framework::AppHandle handle) -> framework::Task<std::optional<Result<json>>> {
      co_return std::optional<Result<json>>(co_await download_and_install_update(handle));
    };
    return *framework::tasks().block_on(wrapped(app.handle()));
  }
  UpdateStatus status() { return framework::tasks().block_on(read_status(state)); }
  // Payloads are dumped to text so a test can compare them with a literal JSON string.
  std::vector<std::string> events_named(std::string_view name) {
    const std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& [event, payload] : events) {
      if (event == name) {
        found.push_back(payload.dump());
      }
    }
    return found;
  }
  std::vector<std::string> install_dir_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted so comparisons do not depend on the order in which the directory is listed.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::UpdateServer server;
  test::MinisignKey key;
  test::TempDir install_dir;
  std::filesystem::path target = install_dir.path() / "orrery-desktop";
  std::function<void(InstallStep)> on_step;
  framework::HeadlessApp app;
  UpdaterState state;
  std::mutex mutex;
  std::vector<std::pair<std::string, ordered_json>> events;
};

TEST_F(UpdateRoad, APackageBehindARedirectIsInstalled) {
  const std::string package = test::program_package("new build");
  offer(package);
  const auto done = install();
  ASSERT_TRUE(done) << done.error();
  // One hit on the redirect shows the package came through the address the manifest named, not
  // straight from the package path.
  EXPECT_EQ(server.redirect_hits(), 1);
  EXPECT_EQ(test::read_file(target), package);
  EXPECT_EQ(events_named(event_restart_required),
            std::vector<std::string>{R"({"version":"1.0.69","notes":"Faster start"})"});
}

// Wherever the cancel lands, the reply, the events and the status tell what is on disk.
TEST_F(UpdateRoad, ACancelAnywhereGivesTheReplyThatMatchesTheDisk) {
  // Several thousand bytes, so the transfer can be held part way by close_gate and still be cut by
  // a cancel.
  const std::string package = test::program_package(std::string(6000, 'n'));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool installed;
  };
  // ASSERT_TRUE works here because the lambda returns void; it fails the test when cancel_update
  // refuses.
  const auto cancel = [this] { ASSERT_TRUE(cancel_update(app.handle())); };
  const Case cases[] = {
      {"before the transfer",
       [&] {
         // The manifest answer is delayed by 600ms and the cancel fires after 200ms, so the cancel
         // lands while the manifest is still being fetched.
         server.set_manifest(
             test::manifest_text("1.0.69", server.url("/download"),
                                 key.sign(package, true, test::release_label("1.0.69"))),
             200, 600ms);
         std::thread([cancel] {
           std::this_thread::sleep_for(200ms);
           cancel();
         }).detach();
       },
       false},
      {"during the transfer",
       [&] {
         server.close_gate();
         // Cancels once a progress event proves bytes are flowing, then reopens the gate so the
         // held transfer can notice the cancel and end.
         std::thread([&, cancel] {
           test::wait_until([&] { return !events_named(event_progress).empty(); });
           cancel();
           server.open_gate();
         }).detach();
       },
       false},
      {"after verifying, before the rename",
       [&] {
         on_step = [cancel](InstallStep step) {
           if (step == InstallStep::verified) {
             cancel();
           }
         };
       },
       false},
      {"right after the rename",
       [&] {
         // The file is already replaced at this step, so the cancel comes too late: the run
         // reports success and the case expects the new package.
         on_step = [cancel](InstallStep step) {
           if (step == InstallStep::replaced) {
             cancel();
           }
         };
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target, the events and the hook are reset each case, so nothing one case leaves behind
    // decides the next. on_step is cleared before arrange, which may set it again.
    test::write_file(target, installed_build);
    {
      const std::lock_guard lock(mutex);
      events.clear();
    }
    on_step = nullptr;
    offer(package);
    c.arrange();
    const auto done = install();
    // Reopens the gate whatever arrange did, so the next case starts with an open server.
    server.open_gate();
    if (c.installed) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(test::read_file(target), package);
      EXPECT_EQ(events_named(event_restart_required).size(), 1u);
      EXPECT_EQ(std::get<update_status::Installed>(status()).version, "1.0.69");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "update cancelled");
      EXPECT_EQ(test::read_file(target), installed_build);
      EXPECT_TRUE(events_named(event_restart_required).empty());
      EXPECT_TRUE(std::holds_alternative<update_status::Idle>(status()));
    }
    EXPECT_TRUE(events_named(event_error).empty());
    // The cancel flag must be cleared once the run ends; otherwise it would stop the next download
    // at once.
    EXPECT_FALSE(state.cancel_requested->load()) << "the next download starts afresh";
    // No staged copy may survive, whether the run completed or was cancelled.
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
  }
}

TEST_F(UpdateRoad, AStalledDownloadFailsWithinTheStallLimit) {
  // The gate is closed under a 50,000-byte package, so the rate falls under 1024 bytes per second
  // and the stall rule has to end the run.
  offer(std::string(50'000, 's'));
  server.close_gate();
  const auto start = std::chrono::steady_clock::now();
  const auto done = install();
  const auto took = std::chrono::steady_clock::now() - start;
  server.open_gate();
  ASSERT_FALSE(done);
  // The message states the two limits set in the fixture's options.
  const std::string expected = "network: stalled: less than 1024 bytes per second for 1 seconds";
  EXPECT_EQ(done.error(), expected);
  // The 6s bound leaves room for the 3s connect limit plus the 1s stall window.
  EXPECT_LT(took, 6s);
  EXPECT_EQ(std::get<update_status::Error>(status()).message, expected);
  EXPECT_EQ(test::read_file(target), installed_build);
  EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
}

TEST_F(UpdateRoad, StagedFilesOfACrashedRunGoAtTheNextInstall) {
  // Two staged names with the update prefix, as a crashed run would leave them; the next install
  // must remove both.
  for (const char* name : {".orrery-desktop.update-Ab12Cd", ".orrery-desktop.update-zz99yy"}) {
    test::write_file(install_dir.path() / name, "half a download");
  }
  // An unrelated file and a directory with the staged prefix are both expected to be left in
  // place.
  test::write_file(install_dir.path() / "notes.txt", "kept");
  std::filesystem::create_directory(install_dir.path() / ".orrery-desktop.update-folder");
  offer(test::program_package("new build"));
  const auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(install_dir_files(), (std::vector<std::string>{".orrery-desktop.update-folder",
                                                           "notes.txt", "orrery-desktop"}));
}

// Two running copies of the program (under two homes) share the installed file: the clean-up at
// the start of one leaves alone the package the other is still downloading.
TEST_F(UpdateRoad, AnotherCopysCleanUpLeavesAStagedDownloadAlone) {
  const std::string package = test::program_package(std::string(6000, 'n'));
  offer(package);
  server.close_gate();
  // The install runs on its own thread because the closed gate holds it mid-download while the
  // test inspects the folder.
  auto installing = std::async(std::launch::async, [this] { return install(); });
  const auto staged = [&] {
    for (const auto& name : install_dir_files()) {
      if (name.starts_with(".orrery-desktop.update-")) {
        return true;
      }
    }
    return false;
  };
  // Up to 30s for the staged download file to appear in the install folder.
  ASSERT_TRUE(test::wait_until(staged, 30s));
  // What the other copy's start does with the folder.
  EXPECT_EQ(platform::remove_own_leftovers(install_dir.path(), ".orrery-desktop.update-", 6), 0);
  EXPECT_TRUE(staged());
  server.open_gate();
  const auto done = installing.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_file(target), package);
  // After the gate opens, the same download completes and its staged file is gone.
  EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
}

// Installed by root for another user and updated by root: the program stays that user's, as its
// mode stays what it was.
TEST_F(UpdateRoad, AnUpdateKeepsTheInstalledProgramsOwnerAndMode) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the program to another user";
  }
  // The target is given to another user and a restrictive mode before the update; both must
  // survive the replacement.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  const std::string package = test::program_package("new build");
  offer(package);
  const auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_file(target), package);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
  // st_mode.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A copy installed for the whole system belongs to root; an ordinary user runs it.
TEST_F(UpdateRoad, AFolderTheUserCannotWriteIsRefusedBeforeAnythingIsFetched) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second, ordinary user";
  }
  // A staged file left by root; the unprivileged child cannot delete it from a folder it cannot
  // write, and it must still be there afterwards.
  const std::string stale = ".orrery-desktop.update-Ab12Cd";
  test::write_file(install_dir.path() / stale, "left by root");
  // 0755 lets other users read and enter the folder but not create or remove files in it.
  std::filesystem::permissions(install_dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  offer("new build", "/pkg");
  // The release is fetched as root before the fork, so the child only runs download_and_install,
  // and the package counter shows whether it fetched anything.
  auto fetched = fetch_release(config().updater, "1.0.68", *state.options);
  ASSERT_TRUE(fetched && fetched->has_value());
  const Release release = **fetched;
  const UpdaterOptions options = *state.options;
  const framework::UpdaterConfig updater = config().updater;

  // The child's result travels back as text through a pipe; only the parent makes assertions.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    std::string message = "no refusal";
    // setgid comes before setuid, because once the user id is dropped the process may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      message = "cannot become the second user";
    } else if (auto done = download_and_install(release, updater, options,
                                                std::make_shared<std::atomic<bool>>(false),
                                                [](std::uint64_t, std::optional<std::uint64_t>) {});
               !done) {
      message = done.error();
    }
    // The child then leaves through _exit, so no test-framework teardown or static destructors run
    // in the forked copy.
    [[maybe_unused]] const auto written = ::write(channel[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent closed its write end, so read reaches end of file once the child has exited.
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  // waitpid reaps the child, so no zombie process is left.
  int child_status = 0;
  ::waitpid(child, &child_status, 0);

  EXPECT_EQ(message, "cannot replace " + target.string() +
                         ": Permission denied; update it with the package manager that "
                         "installed it");
  EXPECT_EQ(test::read_file(target), installed_build);
  EXPECT_EQ(install_dir_files(), (std::vector<std::string>{stale, "orrery-desktop"}));
  // No package request reached the server, so the refusal came before any download.
  EXPECT_EQ(server.package_hits(), 0) << "refused before downloading";
}

}  // namespace
}  // namespace orrery::preferences
