#include "dispatch/account.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/account_fixture.hpp"
#include "auth/device_flow.hpp"
#include "auth/fake_github.hpp"
#include "framework/headless.hpp"

namespace orrery {
namespace {

using framework::HeadlessApp;
using json = nlohmann::json;

HeadlessApp::Reply call(HeadlessApp& app, const std::string& name, json args = json::object()) {
  auto request = app.request(name, std::move(args));
  EXPECT_TRUE(dispatch_account(*match_command(name), request)) << name;
  EXPECT_TRUE(app.wait_for_replies(1));
  return app.replies().back();
}

TEST(DispatchAccount, ServesOnlyItsCommands) {
  HeadlessApp app;
  auto request = app.request("get_settings", json::object());
  EXPECT_FALSE(dispatch_account(Command::get_settings, request));
}

TEST(DispatchAccount, DeviceFlowNeedsThePendingRecord) {
  HeadlessApp app;
  const auto refused = call(app, "poll_github_device_flow");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload,
            "state `pending` is not managed for command `poll_github_device_flow`");
}

TEST(DispatchAccount, PollWithoutAFlowAnswersNoFlow) {
  HeadlessApp app;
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
  const auto plain = call(second, "get_repo_info", json{{"folder", dir.path().string()}});
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.payload.dump(),
            R"({"name":null,"branch":null,"is_private":null,"sync_state":{"kind":"no_remote"}})");
}

TEST(DispatchAccount, InlineAccountAnswers) {
  orrery::test::TempDir home;
  orrery::test::ScopedEnv env("HOME", home.path().string());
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
  auth::test_support::ScopedMemoryStore store;
  HeadlessApp app;
  const auto reply = call(app, "sign_out");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, nullptr);
}

// A build whose CMake cache holds a client id, as setup manages it, signing in from the main page
// against GitHub's documented answers.
class DispatchSignIn : public ::testing::Test {
 protected:
  DispatchSignIn() {
    // The verification page goes to the desktop's opener; this one records what it was given.
    const auto opener = m_bin.path() / "gio";
    orrery::test::write_file(opener, "#!/bin/sh\nprintf '%s ' \"$@\" > \"$0.args\"\n");
    ::chmod(opener.c_str(), 0755);
  }
  HeadlessApp::Reply call_in(HeadlessApp& app, const std::string& name, std::size_t replies) {
    auto request = app.request(name, json::object(), "main", replies);
    EXPECT_TRUE(invoke_dispatcher(request)) << name;
    EXPECT_TRUE(app.wait_for_replies(replies)) << name;
    return app.replies().back();
  }
  void manage_build(HeadlessApp& app, const std::string& client_id) {
    app.handle().manage(std::make_shared<auth::PendingDeviceFlow>());
    app.handle().manage(std::make_shared<auth::Endpoints>(m_github.endpoints(client_id)));
  }

  orrery::test::TempDir m_home;
  orrery::test::TempDir m_bin;
  orrery::test::ScopedEnv m_home_env{"HOME", m_home.path().string()};
  orrery::test::ScopedEnv m_path{"PATH", m_bin.path().string()};
  orrery::test::ScopedEnv m_client{"GITHUB_OAUTH_CLIENT_ID", std::nullopt};
  auth::test_support::ScopedMemoryStore m_store;
  auth::test_support::FakeGithub m_github;
};

TEST_F(DispatchSignIn, ABuildWithAClientIdRunsTheDeviceFlow) {
  m_github.token_answers(
      {{200, auth::test_support::documented_error("authorization_pending", "Still pending.")},
       {200, auth::test_support::documented_token}});
  HeadlessApp app;
  manage_build(app, "Iv1a1b2c3d4e5f6a7b8c9");

  const auto started = call_in(app, "start_github_device_flow", 1);
  ASSERT_TRUE(started.ok) << started.payload;
  EXPECT_EQ(started.payload["userCode"], "WDJB-MJHT");
  ASSERT_EQ(m_github.count("device"), 1u);
  EXPECT_EQ(m_github.seen().front().body,
            "client_id=Iv1a1b2c3d4e5f6a7b8c9&scope=repo%2Cread%3Auser%2Cuser%3Aemail");
  EXPECT_TRUE(orrery::test::wait_until([&] {
    return orrery::test::read_file(m_bin.path() / "gio.args") ==
           "open -- https://github.com/login/device ";
  }));

  const auto pending = call_in(app, "poll_github_device_flow", 2);
  EXPECT_FALSE(pending.ok);
  EXPECT_EQ(pending.payload, "pending");
  const auto signed_in = call_in(app, "poll_github_device_flow", 3);
  ASSERT_TRUE(signed_in.ok) << signed_in.payload;
  EXPECT_EQ(signed_in.payload["login"], "octocat");
  EXPECT_EQ(m_store.store->held(), "gho_16C7e42F292c6912E7710c838347Ae178B4a");

  const auto user = call_in(app, "get_signed_in_user", 4);
  EXPECT_EQ(user.payload["login"], "octocat");
  const auto summary = call_in(app, "account_get_user_summary", 5);
  EXPECT_EQ(
      summary.payload.dump(),
      R"({"signedIn":true,"login":"octocat","avatarUrl":"https://github.com/images/error/octocat_happy.gif","tier":"free"})");
}

TEST_F(DispatchSignIn, ABuildWithoutAClientIdNamesTheSettingsFile) {
  HeadlessApp app;
  manage_build(app, "");
  const auto refused = call_in(app, "start_github_device_flow", 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload,
            "OAuth client_id not configured — set GITHUB_OAUTH_CLIENT_ID in CMakeCache.txt");
  EXPECT_EQ(m_github.count("device"), 0u);
}

}  // namespace
}  // namespace orrery
