#include "preferences/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "dispatch/updates.hpp"
#include "framework/headless.hpp"
#include "preferences/settings_fixture.hpp"
#include "preferences/settings_store.hpp"
#include "preferences/updater_clock.hpp"
#include "preferences/updater_fixture.hpp"

namespace orrery::preferences {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Lets a plain test body run a coroutine to completion on the shared task pool; the optional is
// always engaged, because wrapped co_returns on its only path.
template <class T>
Result<T> await_result(framework::Task<Result<T>> task) {
  // block_on needs a default-constructible result.
  auto wrapped = [](framework::Task<Result<T>> inner) -> framework::Task<std::optional<Result<T>>> {
    auto result = co_await std::move(inner);
    co_return std::optional<Result<T>>(std::move(result));
  };
  return *framework::tasks().block_on(wrapped(std::move(task)));
}

// Races the loop against a timer with the awaitable || operator, which cancels whichever side is
// still running when the other finishes, so the loop is stopped once the budget is spent.
framework::Task<void> run_for(framework::Task<void> loop, std::chrono::milliseconds budget) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, budget);
  auto stop = timer.async_wait(asio::use_awaitable);
  co_await (std::move(loop) || std::move(stop));
}

// A thread-safe record of updater events in arrival order; events from other namespaces are
// dropped.
class Events {
 public:
  void add(std::string_view event, const ordered_json& payload) {
    if (!event.starts_with("updater://")) {
      return;
    }
    const std::lock_guard lock(m_mutex);
    m_all.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, ordered_json>> all() const {
    const std::lock_guard lock(m_mutex);
    return m_all;
  }
  // Works on the copy returned by all(), so the lock is not held while filtering.
  std::vector<ordered_json> of(std::string_view event) const {
    std::vector<ordered_json> found;
    for (const auto& [name, payload] : all()) {
      if (name == event) {
        found.push_back(payload);
      }
    }
    return found;
  }

 private:
  // mutable so the const readers can still lock it.
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, ordered_json>> m_all;
};

constexpr const char* running_build = "old build";

// Member order matters: config() reads server and key while app is constructed, so those members
// must stay declared above app.
class Updater : public ::testing::Test {
 protected:
  Updater() : app(config()) {
    test::write_file(target, running_build);
    state.options = std::make_shared<const UpdaterOptions>(
        UpdaterOptions{.install_target = target, .manifest_timeout = 1500ms});
    app.handle().manage(std::make_shared<UpdaterState>(state));
    app.handle().listen_native([this](std::string_view, std::string_view event,
                                      const ordered_json& payload) { events.add(event, payload); });
  }

  framework::AppConfig config() const {
    framework::AppConfig config;
    config.package.version = "1.0.68";
    config.updater.endpoints = {server.url("/desktop/latest.json")};
    config.updater.pubkey = key.pubkey_setting();
    // Downgrades are allowed, so an offered 1.0.67 counts as available below the running 1.0.68.
    config.updater.allow_downgrades = true;
    return config;
  }

  // Takes the app as a parameter, so a test can add the store after the loop has started or leave
  // it out entirely.
  void manage_store(framework::HeadlessApp& target_app) {
    store = SettingsStore::create(Settings{}, framework::tasks().executor(),
                                  {.path = home.settings_file(), .debounce = 10ms});
    target_app.handle().manage(store);
  }

  // The signer defaults to the fixture key; passing another key gives a package signed by a
  // stranger.
  void offer(const std::string& version, const std::string& package, bool prehashed = true,
             const test::MinisignKey* signer = nullptr) {
    server.set_manifest(test::manifest_text(
        version, server.url("/pkg"),
        (signer ? *signer : key).sign(package, prehashed, test::release_label(version))));
    server.set_package(package);
  }

  Settings settings() { return framework::tasks().block_on(store->snapshot()); }
  void set(const std::string& path, json value) {
    ASSERT_TRUE(framework::tasks().block_on(store->set_setting_path(path, std::move(value))));
  }
  UpdateStatus status() { return framework::tasks().block_on(read_status(state)); }

  void dispatch(Command command, std::uint64_t id) {
    auto request = app.request(std::string(command_name(command)), json::object(), "main", id);
    // dispatch_updates returns true when it recognises the command; the reply itself arrives
    // later.
    EXPECT_TRUE(dispatch_updates(command, request));
  }
  static std::string_view command_name(Command command) {
    switch (command) {
      case Command::check_for_updates:
        return "check_for_updates";
      case Command::download_and_install_update:
        return "download_and_install_update";
      // Any other command maps to cancel_update, which is the only remaining one the tests
      // dispatch by name.
      default:
        return "cancel_update";
    }
  }
  std::optional<framework::HeadlessApp::Reply> reply(std::uint64_t id) const {
    for (const auto& r : app.replies()) {
      if (r.id == id) {
        return r;
      }
    }
    return std::nullopt;
  }
  framework::HeadlessApp::Reply wait_reply(std::uint64_t id) const {
    EXPECT_TRUE(test::wait_until([&] { return reply(id).has_value(); }));
    // After a timeout, a default Reply is returned, so the caller's assertions fail instead of
    // value() throwing.
    return reply(id).value_or(framework::HeadlessApp::Reply{});
  }
  // Only the installed file: no staged copy left behind.
  std::vector<std::string> install_dir_files() const {
    // Left unsorted, because callers only compare against a single expected name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test::SettingsHome home;
  test::UpdateServer server;
  test::MinisignKey key;
  test::TempDir install_dir;
  std::filesystem::path target = install_dir.path() / "orrery-desktop";
  framework::HeadlessApp app;
  UpdaterState state;
  std::shared_ptr<SettingsStore> store;
  Events events;
};

class UpdateCheck : public Updater {
 protected:
  UpdateCheck() { manage_store(app); }
};

// Covers a newer version, an older one (allowed by allow_downgrades), a v-prefixed prerelease that
// is reported without its v, and the running version, which yields false with nulls.
TEST_F(UpdateCheck, OffersAnyOtherVersionAndRecordsTheTime) {
  struct Case {
    const char* offered;
    const char* reply;
  };
  const Case cases[] = {
      {"1.0.69", R"({"available":true,"version":"1.0.69","notes":"Faster start"})"},
      {"1.0.67", R"({"available":true,"version":"1.0.67","notes":"Faster start"})"},
      {"v1.0.70-beta.1", R"({"available":true,"version":"1.0.70-beta.1","notes":"Faster start"})"},
      {"1.0.68", R"({"available":false,"version":null,"notes":null})"},
  };
  for (const auto& c : cases) {
    set("updates.lastCheckedAt", nullptr);
    // Taken before the check, so a recorded time between before and before + 5 must have been
    // written by this check.
    const auto before = unix_seconds(std::chrono::system_clock::now());
    offer(c.offered, "pkg");
    const auto result = await_result(run_update_check(app.handle()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(to_json(*result).dump(), c.reply) << c.offered;
    EXPECT_EQ(events.of(event_check_result).back().dump(), c.reply);
    if (result->available) {
      EXPECT_EQ(std::get<update_status::Available>(status()).version, *result->version);
    } else {
      EXPECT_TRUE(std::holds_alternative<update_status::UpToDate>(status()));
    }
    const auto recorded = settings().updates.last_checked_at;
    ASSERT_TRUE(recorded.has_value());
    const auto seconds = parse_last_checked_at(*recorded);
    ASSERT_TRUE(seconds.has_value()) << *recorded;
    EXPECT_GE(*seconds, static_cast<std::int64_t>(before));
    EXPECT_LE(*seconds, static_cast<std::int64_t>(before) + 5);
  }
  EXPECT_TRUE(events.of(event_error).empty());
  EXPECT_TRUE(events.of(event_available).empty());
}

// Only the exact bytes "1.0.69" suppress the offer; a v prefix, a trailing space or the shorter
// "1.0.6" do not.
TEST_F(UpdateCheck, SkippedVersionMatchesByteForByte) {
  struct Case {
    const char* skipped;
    bool available;
  };
  const Case cases[] = {{"1.0.69", false}, {"v1.0.69", true}, {"1.0.69 ", true}, {"1.0.6", true}};
  offer("1.0.69", "pkg");
  for (const auto& c : cases) {
    set("updates.skippedVersion", c.skipped);
    const auto result = await_result(run_update_check(app.handle()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (UpdateCheckResult{c.available, "1.0.69", "Faster start"})) << c.skipped;
    // A skipped release leaves the status UpToDate; an offered one does not.
    EXPECT_EQ(std::holds_alternative<update_status::UpToDate>(status()), !c.available);
  }
}

TEST_F(UpdateCheck, FailuresReportTheErrorAndKeepTheCheckTime) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::chrono::milliseconds delay;
    std::string expected;
  };
  // The failure text quotes the manifest URL, so the expected message is built from the server's
  // address.
  const std::string manifest = server.url("/desktop/latest.json");
  const std::string http_503 = "manifest: http 503 from " + manifest + ": down for maintenance";
  const Case cases[] = {
      {"bad JSON", "{not json", 200, 0ms, "manifest: not a JSON object"},
      {"bad version", R"({"version":"one"})", 200, 0ms, "manifest: invalid version `one`"},
      {"no package", R"({"version":"1.0.69"})", 200, 0ms, "manifest: no package for linux-x86_64"},
      {"HTTP error", "down for maintenance", 503, 0ms, http_503},
      {"timeout", R"({"version":"1.0.68"})", 200, 4000ms, "network: "},
  };
  set("updates.lastCheckedAt", "2025-03-01T09:30:00Z");
  for (const auto& c : cases) {
    server.set_manifest(c.body, c.status, c.delay);
    const auto started = std::chrono::steady_clock::now();
    const auto result = await_result(run_update_check(app.handle()));
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
    // Every failure, including the timeout, must end well before the 4s delay would have.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << c.name;
    EXPECT_EQ(std::get<update_status::Error>(status()).message, result.error());
    EXPECT_EQ(events.of(event_error).back(), (ordered_json{{"message", result.error()}}));
  }
  EXPECT_TRUE(events.of(event_check_result).empty());
  // A failed check leaves the previous check time as it was.
  EXPECT_EQ(settings().updates.last_checked_at, "2025-03-01T09:30:00Z");
}

// The version text is the host's to choose: past 64 bytes it is refused, and no answer, event or
// status carries more of it than a short printable piece.
TEST_F(UpdateCheck, OversizedVersionTextsAreRefusedAndNeverEchoed) {
  // 7 bytes of "1.0.69+" plus 57 letters make exactly 64 bytes, the largest length accepted.
  const std::string longest = "1.0.69+" + std::string(57, 'b');
  const std::string too_long = "manifest: version text longer than 64 bytes";
  struct Case {
    const char* name;
    std::string version;
    std::string error;  // empty: offered
  };
  const Case cases[] = {
      {"a million digits", std::string(1'000'000, '1') + ".0.0", too_long},
      {"build metadata of a million letters", "1.0.69+" + std::string(1'000'000, 'x'), too_long},
      {"one byte over", longest + "b", too_long},
      {"control bytes", "1.0.69\x1b]0;owned\x07", "manifest: invalid version `1.0.69?]0;owned?`"},
      {"the longest allowed", longest, ""},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_manifest(test::manifest_text(c.version, server.url("/pkg"), key.sign("new", true)));
    const auto checked = await_result(run_update_check(app.handle()));
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->version, c.version);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
    EXPECT_EQ(std::get<update_status::Error>(status()).message, c.error);
    EXPECT_EQ(events.of(event_error).back(), (ordered_json{{"message", c.error}}));
    // The download asks the host afresh and is refused the same way.
    const auto installed = await_result(download_and_install_update(app.handle()));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    refusals += 2;
  }
  // The download's refusal is reported by a task of its own.
  EXPECT_TRUE(test::wait_until([&] { return events.of(event_error).size() == refusals; }));
  for (const auto& [name, payload] : events.all()) {
    // No payload comes near the million-byte texts, so none of them was echoed in full.
    EXPECT_LT(payload.dump().size(), 200u) << name;
  }
  EXPECT_EQ(test::read_file(target), running_build);
}

TEST_F(UpdateCheck, WhileAnotherOperationRunsItAnswersFromTheStatus) {
  offer("1.0.69", "pkg");
  // Holds the operation lock, so every check and download below finds another operation running.
  auto held = OperationGuard::try_take(state.operation_lock);
  ASSERT_TRUE(held);
  // While busy, a check answers from the current status: Downloading and Checking give an empty
  // result, while Available and Installed report their version and notes.
  const std::pair<UpdateStatus, UpdateCheckResult> cases[] = {
      {update_status::Downloading{}, {}},
      {update_status::Checking{}, {}},
      {update_status::Available{"1.0.70", std::nullopt}, {true, "1.0.70", std::nullopt}},
      {update_status::Installed{"1.0.71", "n"}, {true, "1.0.71", "n"}},
  };
  for (const auto& [current, expected] : cases) {
    state.status->value = current;
    const auto result = await_result(run_update_check(app.handle()));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(status().index(), current.index());
  }
  // The flag is set before the refused download, to show that a refusal leaves another operation's
  // cancel request in place.
  state.cancel_requested->store(true);
  const auto download = await_result(download_and_install_update(app.handle()));
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "an update operation is already in progress");
  EXPECT_TRUE(state.cancel_requested->load());
  // Nothing reached the server, emitted an event or recorded a check time while the lock was held.
  EXPECT_EQ(server.manifest_hits(), 0);
  EXPECT_TRUE(events.all().empty());
  EXPECT_FALSE(settings().updates.last_checked_at.has_value());

  held->release();
  // Once released, the lock lets a check through to the server.
  EXPECT_TRUE(await_result(run_update_check(app.handle())));
  EXPECT_EQ(server.manifest_hits(), 1);
}

TEST_F(UpdateCheck, WithoutASettingsStoreThereIsNoFilterAndNoRecord) {
  // A second app without a store shares the fixture's state. The skip is set in the fixture's
  // store, which this app cannot see, so the offer is still available and no time is recorded.
  framework::HeadlessApp bare(config());
  bare.handle().manage(std::make_shared<UpdaterState>(state));
  offer("1.0.69", "pkg");
  set("updates.skippedVersion", "1.0.69");
  const auto result = await_result(run_update_check(bare.handle()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->available);
  EXPECT_FALSE(settings().updates.last_checked_at.has_value());
}

class UpdateInstall : public UpdateCheck {};

TEST_F(UpdateInstall, InstallsAVerifiedPackageWithProgress) {
  // Subtracting the size of an empty program package makes the whole package exactly 3000 bytes,
  // the total the progress events must reach.
  const std::string package =
      test::program_package(std::string(3000 - test::program_package("").size(), 'n'));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    test::write_file(target, running_build);
    // The prehashed form is tied to chunked, so each signature form is used by one transfer mode.
    offer("1.0.69", package, /*prehashed=*/chunked);
    server.set_package(package, chunked);
    // Only progress events after this count belong to this run.
    const std::size_t before = events.of(event_progress).size();
    // A distinct id each round, so wait_reply finds this run's reply and not the previous one.
    const std::uint64_t id = chunked ? 2 : 1;
    dispatch(Command::download_and_install_update, id);
    const auto done = wait_reply(id);
    ASSERT_TRUE(done.ok) << done.payload.dump();
    EXPECT_EQ(done.payload, nullptr);

    EXPECT_EQ(test::read_file(target), package);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The installed file must keep the owner's execute bit.
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});

    const auto progress = events.of(event_progress);
    ASSERT_GT(progress.size(), before);
    std::uint64_t last = 0;
    for (std::size_t i = before; i < progress.size(); ++i) {
      // Progress bytes rise strictly; total is 3000 with a known length and null for a chunked
      // reply.
      EXPECT_GT(progress[i]["bytes"].get<std::uint64_t>(), last);
      last = progress[i]["bytes"].get<std::uint64_t>();
      EXPECT_EQ(progress[i]["total"], chunked ? ordered_json(nullptr) : ordered_json(3000));
    }
    EXPECT_EQ(last, 3000u);
    EXPECT_EQ(events.of(event_restart_required).back().dump(),
              R"({"version":"1.0.69","notes":"Faster start"})");
    const auto installed = std::get<update_status::Installed>(status());
    EXPECT_EQ(installed.version, "1.0.69");
  }
  // A download never consults the skipped version nor records a check.
  EXPECT_FALSE(settings().updates.last_checked_at.has_value());
  EXPECT_TRUE(events.of(event_check_result).empty());
}

TEST_F(UpdateInstall, RefusedPackagesReplaceNothing) {
  const test::MinisignKey stranger;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"signed by another key", [&] { offer("1.0.69", "evil", true, &stranger); },
       "signature: made with a different key"},
      {"signature of other bytes",
       [&] {
         offer("1.0.69", "good");
         // The package served differs from the bytes the manifest signature covers.
         server.set_package("evil");
       },
       "signature: the package does not match its signature"},
      {"package missing",
       [&] {
         offer("1.0.69", "good");
         // The package is served with status 404, so the download fails before any signature
         // check.
         server.set_package("good", false, 1000, 404);
       },
       "download: http 404 from " + server.url("/pkg") + ": gone"},
      {"signature not minisign",
       [&] {
         server.set_manifest(test::manifest_text("1.0.69", server.url("/pkg"), "hello"));
         server.set_package("good");
       },
       "signature: not a minisign signature file"},
  };
  // Ids rise across cases, so each wait finds its own reply.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    c.arrange();
    dispatch(Command::download_and_install_update, ++id);
    const auto done = wait_reply(id);
    EXPECT_FALSE(done.ok) << c.name;
    EXPECT_EQ(done.payload, c.expected) << c.name;
    EXPECT_EQ(std::get<update_status::Error>(status()).message, c.expected);
    EXPECT_EQ(events.of(event_error).back(), (ordered_json{{"message", c.expected}}));
    EXPECT_EQ(test::read_file(target), running_build) << c.name;
    EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"}) << c.name;
  }
  EXPECT_TRUE(events.of(event_restart_required).empty());
}

TEST_F(UpdateInstall, NothingOfferedOrNoServer) {
  // The offer equals the running version, so the download stops with "no update available" and
  // emits no event.
  server.set_manifest(test::manifest_text("1.0.68", server.url("/pkg"), key.sign("x", true)));
  auto none = await_result(download_and_install_update(app.handle()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update available");
  EXPECT_TRUE(std::holds_alternative<update_status::UpToDate>(status()));
  EXPECT_TRUE(events.all().empty());

  server.set_manifest("oops", 500);
  auto failed = await_result(download_and_install_update(app.handle()));
  ASSERT_FALSE(failed);
  const std::string refusal =
      "manifest: http 500 from " + server.url("/desktop/latest.json") + ": oops";
  EXPECT_EQ(failed.error(), refusal);
  // Reported by a task of its own.
  EXPECT_TRUE(test::wait_until([&] { return !events.of(event_error).empty(); }));
  EXPECT_EQ(events.of(event_error).back(), (ordered_json{{"message", refusal}}));
  EXPECT_TRUE(
      test::wait_until([&] { return std::holds_alternative<update_status::Error>(status()); }));
  // A download never records a check time, even when it fails.
  EXPECT_FALSE(settings().updates.last_checked_at.has_value());
}

TEST_F(UpdateInstall, CancelStopsTheTransferAndInstallsNothing) {
  offer("1.0.69", std::string(5000, 'n'));
  // The closed gate holds the transfer after its first progress, so the operation is still running
  // while the test probes it.
  server.close_gate();
  dispatch(Command::download_and_install_update, 1);
  ASSERT_TRUE(test::wait_until([&] { return !events.of(event_progress).empty(); }));
  EXPECT_TRUE(std::holds_alternative<update_status::Downloading>(status()));

  // Busy while it runs, for checks and downloads alike.
  const auto check = await_result(run_update_check(app.handle()));
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, UpdateCheckResult{});
  dispatch(Command::download_and_install_update, 2);
  EXPECT_EQ(wait_reply(2).payload, "an update operation is already in progress");

  dispatch(Command::cancel_update, 3);
  // Read without waiting: the cancel must already have replied by the time dispatch returns.
  const auto cancelled = reply(3);
  ASSERT_TRUE(cancelled.has_value()) << "cancel replies at once";
  EXPECT_TRUE(cancelled->ok);
  EXPECT_EQ(cancelled->payload, nullptr);
  EXPECT_TRUE(
      test::wait_until([&] { return std::holds_alternative<update_status::Idle>(status()); }));
  // Taken once the status is Idle; the equality below shows no progress was reported after the
  // cancel.
  const std::size_t progress_seen = events.of(event_progress).size();

  const auto done = wait_reply(1);
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.payload, "update cancelled");
  EXPECT_TRUE(std::holds_alternative<update_status::Idle>(status()));
  // The flag is cleared when the cancelled run ends, so it cannot stop a later download.
  EXPECT_FALSE(state.cancel_requested->load());
  EXPECT_EQ(events.of(event_progress).size(), progress_seen);
  EXPECT_TRUE(events.of(event_error).empty());
  EXPECT_TRUE(events.of(event_restart_required).empty());
  EXPECT_EQ(test::read_file(target), running_build);
  EXPECT_EQ(install_dir_files(), std::vector<std::string>{"orrery-desktop"});
}

TEST_F(UpdateInstall, CancelWithNothingRunningIsForgottenByTheNextDownload) {
  // With nothing running, the cancel sets the flag but must not disturb this status.
  state.status->value = update_status::UpToDate{};
  dispatch(Command::cancel_update, 1);
  EXPECT_EQ(wait_reply(1).payload, nullptr);
  EXPECT_TRUE(state.cancel_requested->load());
  // The reset task leaves any status but Downloading alone.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::holds_alternative<update_status::UpToDate>(status()));

  offer("1.0.69", test::program_package("new build"));
  // The next download starts afresh despite the flag left by the cancel and installs the new
  // build.
  const auto installed = await_result(download_and_install_update(app.handle()));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(target), test::program_package("new build"));
}

TEST_F(UpdateInstall, CancelWithoutUpdaterStateIsRefused) {
  // An app with no UpdaterState: the cancel command is accepted but answered with a failure.
  framework::HeadlessApp bare(config());
  auto request = bare.request("cancel_update", json::object());
  ASSERT_TRUE(dispatch_updates(Command::cancel_update, request));
  ASSERT_TRUE(bare.wait_for_replies(1));
  EXPECT_FALSE(bare.replies()[0].ok);
  // get_settings is not one of the updater commands, so dispatch_updates does not take it.
  EXPECT_FALSE(dispatch_updates(Command::get_settings, request));
}

class UpdateLoop : public Updater {
 protected:
  // Short waits keep the runs fast, and now is pinned so recorded times are judged against one
  // fixed instant.
  static UpdateLoopTiming timing(std::chrono::system_clock::time_point now) {
    UpdateLoopTiming t;
    t.store_wait = 50ms;
    t.day = 1h;
    t.retry = 150ms;
    t.now = [now] { return now; };
    return t;
  }
  void run_loop(std::chrono::milliseconds budget, UpdateLoopTiming t) {
    framework::tasks().block_on(
        run_for(auto_update_check_loop(app.handle(), std::move(t)), budget));
  }
  // A fixed instant, so hours_ago yields the same timestamps on every run.
  const std::chrono::system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 12h;
  std::string hours_ago(int hours) const {
    return format_utc_seconds(unix_seconds(now - std::chrono::hours(hours)));
  }
};

TEST_F(UpdateLoop, FirstStartChecksAtOnceAndAnnouncesTheRelease) {
  manage_store(app);
  offer("1.0.69", "pkg");
  run_loop(800ms, timing(now));
  EXPECT_EQ(server.manifest_hits(), 1);
  const auto all = events.all();
  // Exactly two events: the check result, then the announcement carrying the same payload.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, event_check_result);
  EXPECT_EQ(all[1].first, event_available);
  EXPECT_EQ(all[1].second, all[0].second);
  EXPECT_TRUE(all[1].second["available"].get<bool>());
}

TEST_F(UpdateLoop, ChecksOnlyWhenTheLastCheckIsADayOld) {
  manage_store(app);
  offer("1.0.68", "pkg");
  struct Case {
    std::optional<std::string> last;
    int checks;
  };
  // Checks come after 24h or more; an unreadable time or a missing one also checks. A time at most
  // 24h ahead is taken as recent (now + 24h gives no check), while one further ahead (now + 25h,
  // or three years ahead) checks.
  const Case cases[] = {
      {hours_ago(23), 0},
      {hours_ago(-5), 0},
      {hours_ago(24), 1},
      {hours_ago(500), 1},
      {"2025-3-1T09:30:00Z", 1},
      {"short", 1},
      {std::nullopt, 1},
      // A clock once set far ahead must not stop the checks until that date.
      {hours_ago(-24), 0},
      {hours_ago(-25), 1},
      {hours_ago(-24 * 365 * 3), 1},
  };
  for (const auto& c : cases) {
    set("updates.lastCheckedAt", c.last ? json(*c.last) : json(nullptr));
    const int before = server.manifest_hits();
    run_loop(400ms, timing(now));
    EXPECT_EQ(server.manifest_hits() - before, c.checks) << c.last.value_or("null");
  }
  // Nothing offered: no announcement.
  EXPECT_TRUE(events.of(event_available).empty());
}

TEST_F(UpdateLoop, AutomaticChecksOffAskNothing) {
  manage_store(app);
  offer("1.0.69", "pkg");
  set("updates.autoCheck", false);
  run_loop(400ms, timing(now));
  EXPECT_EQ(server.manifest_hits(), 0);
  EXPECT_TRUE(events.all().empty());
}

TEST_F(UpdateLoop, FailedChecksAreRetriedAfterTheShortPause) {
  manage_store(app);
  server.set_manifest("busy", 503);
  run_loop(1000ms, timing(now));
  // Retries every 150ms within a 1s run give between 3 and 8 requests, allowing for scheduling
  // delays.
  EXPECT_GE(server.manifest_hits(), 3);
  EXPECT_LE(server.manifest_hits(), 8);
  // Each failed check is told; the stop at the end of the run may cut the last one short after
  // the server counted it.
  const auto errors = static_cast<int>(events.of(event_error).size());
  // Each failure is reported except possibly the last, which the end of the run can cut off after
  // the server has counted it.
  EXPECT_GE(errors, server.manifest_hits() - 1);
  EXPECT_LE(errors, server.manifest_hits());
  EXPECT_FALSE(settings().updates.last_checked_at.has_value());
}

// The loop's own lengths, not a test's: each pause it takes is heard through the injected pause,
// which moves the injected clock on and ends the run at the second pause.
TEST_F(UpdateLoop, PausesForTheRealLengths) {
  // Thrown by the injected pause to end the loop, which otherwise never returns.
  struct Stop {};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::chrono::milliseconds first;
    int checks;  // before the first pause
  };
  // The cases share the app: the store added in the "automatic checks off" case is the one the
  // later cases set, so their order matters.
  const Case cases[] = {
      {"no settings store yet", [] {}, 60'000ms, 0},
      {"automatic checks off",
       [&] {
         manage_store(app);
         set("updates.autoCheck", false);
       },
       86'400'000ms, 0},
      {"checked an hour ago",
       [&] {
         set("updates.autoCheck", true);
         set("updates.lastCheckedAt", hours_ago(1));
       },
       86'400'000ms, 0},
      {"the check fails",
       [&] {
         set("updates.lastCheckedAt", nullptr);
         server.set_manifest("busy", 503);
       },
       3'600'000ms, 1},
      {"the check finds a release",
       [&] {
         set("updates.lastCheckedAt", nullptr);
         offer("1.0.69", "pkg");
       },
       86'400'000ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto clock = std::make_shared<std::chrono::system_clock::time_point>(now);
    auto pauses = std::make_shared<std::vector<std::chrono::milliseconds>>();
    auto checks = std::make_shared<int>(0);
    const int checks_before = server.manifest_hits();
    UpdateLoopTiming t;
    t.now = [clock] { return *clock; };
    t.pause = [this, clock, pauses, checks,
               checks_before](std::chrono::milliseconds length) -> framework::Task<void> {
      // Requests are counted at the first pause, so checks are those made before the loop first
      // waited.
      if (pauses->empty()) {
        *checks = server.manifest_hits() - checks_before;
      }
      pauses->push_back(length);
      *clock += length;
      if (pauses->size() == 2) {
        throw Stop{};
      }
      co_return;
    };
    // Only now and pause are replaced, so the lengths asked for are the loop's own defaults; Stop
    // escapes block_on and ends the run.
    EXPECT_THROW(framework::tasks().block_on(auto_update_check_loop(app.handle(), t)), Stop);
    ASSERT_EQ(pauses->size(), 2u);
    EXPECT_EQ(pauses->front(), c.first);
    EXPECT_EQ(*checks, c.checks);
  }
}

TEST_F(UpdateLoop, WaitsForTheSettingsStore) {
  offer("1.0.69", "pkg");
  std::thread loop([&] { run_loop(2000ms, timing(now)); });
  // For 300ms the loop has no store, so it must not ask the server anything.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.manifest_hits(), 0);
  manage_store(app);
  // Once a store is managed, a single check follows; join waits out the rest of the 2000ms budget,
  // and the count is checked again afterwards.
  EXPECT_TRUE(test::wait_until([&] { return server.manifest_hits() == 1; }, 1500ms));
  loop.join();
  EXPECT_EQ(server.manifest_hits(), 1);
}

}  // namespace
}  // namespace orrery::preferences

namespace orrery::preferences {
namespace {

TEST_F(UpdateCheck, AnAbandonedCheckFreesTheOperationLock) {
  // The manifest answer takes 600ms, but run_for abandons the check after 100ms while it is still
  // waiting.
  server.set_manifest(R"({"version":"1.0.68"})", 200, 600ms);
  auto check = [](framework::AppHandle handle) -> framework::Task<void> {
    auto result = co_await run_update_check(std::move(handle));
    static_cast<void>(result);
  };
  framework::tasks().block_on(run_for(check(app.handle()), 100ms));
  // The abandoned check must let go of the operation lock, or every later check would be answered
  // from the status.
  EXPECT_TRUE(test::wait_until([&] { return !state.operation_lock->load(); }, 3s));
  const auto next = await_result(run_update_check(app.handle()));
  ASSERT_TRUE(next) << next.error();
  // The abandoned request still counts as one server hit, so two hits show the second check was
  // not refused.
  EXPECT_EQ(server.manifest_hits(), 2) << "the second check reached the server";
}

}  // namespace
}  // namespace orrery::preferences
