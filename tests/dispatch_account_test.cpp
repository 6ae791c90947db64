/*
 * Checks that dispatch_account serves the account commands and only those, running each through a
 * headless app and reading back its reply. The helper call builds a request, asserts the
 * dispatcher took it, waits for a reply and returns the newest one. Scoped fixtures set HOME, the
 * environment and the stores, so each case starts with nothing signed in or stored.
 */
#include "dispatch_account.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "auth/device_flow.hpp"
#include "framework/headless.hpp"

namespace orrery {
namespace {

using framework::HeadlessApp;
using json = nlohmann::json;

// name must be one match_command knows, as its result is dereferenced straight away.
HeadlessApp::Reply call(HeadlessApp& app, const std::string& name, json args = json::object()) {
  auto request = app.request(name, std::move(args));
  EXPECT_TRUE(dispatch_account(*match_command(name), request)) << name;
  EXPECT_TRUE(app.wait_for_replies(1));
  return app.replies().back();
}

TEST(DispatchAccount, ServesOnlyItsCommands) {
  HeadlessApp app;
  auto request = app.request("get_settings", json::object());
  // get_settings belongs to another dispatcher, so this one declines it by returning false.
  EXPECT_FALSE(dispatch_account(Command::get_settings, request));
}

TEST(DispatchAccount, DeviceFlowNeedsThePendingRecord) {
  HeadlessApp app;
  // No PendingDeviceFlow is managed here, so the command is refused for the missing state before
  // any polling.
  const auto refused = call(app, "poll_github_device_flow");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload,
            "state `pending` is not managed for command `poll_github_device_flow`");
}

TEST(DispatchAccount, PollWithoutAFlowAnswersNoFlow) {
  HeadlessApp app;
  // A fresh, empty record is managed, so the poll finds no flow to answer for.
  app.handle().manage(std::make_shared<auth::PendingDeviceFlow>());
  const auto reply = call(app, "poll_github_device_flow");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "no-flow");
}

TEST(DispatchAccount, RepoInfoReadsItsFolder) {
  HeadlessApp app;
  const auto missing = call(app, "get_repo_info");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "command get_repo_info missing required key folder");

  HeadlessApp second;
  orrery::test::TempDir dir;
  auth::test_support::ScopedMemoryStore store;
  // A plain temporary folder with no remote gives nulls for every field and the no_remote sync
  // state.
  const auto plain = call(second, "get_repo_info", json{{"folder", dir.path().string()}});
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.payload.dump(),
            R"({"name":null,"branch":null,"is_private":null,"sync_state":{"kind":"no_remote"}})");
}

TEST(DispatchAccount, InlineAccountAnswers) {
  orrery::test::TempDir home;
  // HOME points at an empty folder, so no user is signed in and the summary falls back to the free
  // tier.
  orrery::test::ScopedEnv env("HOME", home.path().string());
  // The answer keeps the address without its surrounding spaces or its trailing slash.
  orrery::test::ScopedEnv url("ORRERY_PLATFORM_URL", " https://p.example/ ");
  HeadlessApp user;
  EXPECT_EQ(call(user, "get_signed_in_user").payload, nullptr);
  HeadlessApp summary;
  EXPECT_EQ(call(summary, "account_get_user_summary").payload.dump(),
            R"({"signedIn":false,"login":null,"avatarUrl":null,"tier":"free"})");
  HeadlessApp platform;
  EXPECT_EQ(call(platform, "account_get_platform_url").payload, "https://p.example");
}

TEST(DispatchAccount, SignOutWithNothingStoredAnswersNull) {
  orrery::test::TempDir home;
  orrery::test::ScopedEnv env("HOME", home.path().string());
  // The memory store holds nothing, so sign_out succeeds and answers null.
  auth::test_support::ScopedMemoryStore store;
  HeadlessApp app;
  const auto reply = call(app, "sign_out");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, nullptr);
}

}  // namespace
}  // namespace orrery
