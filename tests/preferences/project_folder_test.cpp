/*
 * Tests how a folder is classified as a home root, a personal scope, a project root or
 * unclassified, and how the pick_default_project_folder command drives a folder picker and
 * classifies what it returns. The classification tests build real folders under a TempDir and
 * point HOME at them through ScopedEnv, so each answer depends on both the folder's contents and
 * the environment. The picker tests install a FakeDialogs as the managed Dialogs state, send the
 * request through dispatch_quota and wait for the single reply. FakeDialogs answers on a detached
 * thread, or never, so the command's reply arrives asynchronously, as it would from the toolkit.
 */
#include "preferences/project_folder.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dispatch/quota.hpp"
#include "framework/headless.hpp"
#include "support/test_support.hpp"

namespace orrery::preferences {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using orrery::test::ScopedEnv;
using orrery::test::TempDir;

// Runs git against the folder with its output discarded. ASSERT_EQ in a void helper returns only
// from this helper, so a failing git command marks the test failed but the caller carries on.
void git_setup(const fs::path& folder, const std::string& args) {
  const std::string command = "git -C '" + folder.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Only the kind member of the JSON form is read. A path that does not exist still yields a kind,
// as the missing case below expects.
std::string kind_of(const fs::path& path) {
  return to_json(classify_project_folder(path))["kind"].get<std::string>();
}

TEST(ClassifyProjectFolder, HomeAndPersonalFolders) {
  TempDir root;
  const auto home = root.path() / "ana";
  // Both exact marker folders and look-alikes are created because the cases test exact names:
  // .gemini-old and the capitalised .Claude must stay unclassified, while .claude/skills counts
  // below any folder.
  for (const char* sub : {".codex/prompts", ".tessel", ".claude/x", ".cursor", ".gemini-old",
                          "work/.claude/skills/demo", "work/.Claude/skills", "Ana"}) {
    fs::create_directories(home / sub);
  }
  // HOME is set before classifying because the home_root and personal_scope answers are judged
  // against it.
  ScopedEnv env("HOME", home.string());
  // Trailing slashes, doubled separators and a ./ segment all still name the home folder. A folder
  // that does not exist is unclassified rather than an error.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {home, "home_root"},
      {home.string() + "/", "home_root"},
      {home.string() + "//./", "home_root"},
      // Not resolved, so not the home folder; its .tessel makes it a project.
      {root.path() / "ana/../ana", "project_root"},
      {home / ".codex/prompts", "personal_scope"},
      {home / ".tessel", "personal_scope"},
      {home / ".cursor", "personal_scope"},
      {home / ".gemini-old", "unclassified"},
      {home / "work/.claude/skills", "personal_scope"},
      {home / "work/.claude/skills/demo", "personal_scope"},
      {home / "work/.Claude/skills", "unclassified"},
      {home / "missing", "unclassified"},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(kind_of(path), kind) << path;
  }
}

TEST(ClassifyProjectFolder, ClaudeSkillsCountsWithoutHome) {
  TempDir root;
  fs::create_directories(root.path() / ".claude/skills/demo");
  // With HOME unset there is no home root to compare with, yet a .claude/skills path still counts
  // as personal. The root, which only holds .claude, is unclassified.
  ScopedEnv env("HOME", std::nullopt);
  EXPECT_EQ(kind_of(root.path() / ".claude/skills/demo"), "personal_scope");
  EXPECT_EQ(kind_of(root.path()), "unclassified");
}

TEST(ClassifyProjectFolder, ProjectMarkers) {
  TempDir root;
  ScopedEnv env("HOME", (root.path() / "home").string());
  // The ceiling stops git from searching above the temporary root, so folders without .git are not
  // taken as part of any repository enclosing the test's folder.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root.path().string());
  const auto with_origin = root.path() / "with-origin";
  const auto without_origin = root.path() / "without-origin";
  const auto cargo = root.path() / "cargo";
  const auto file = root.path() / "a-file";
  // Three marker cases follow: .git with an origin remote, .git without one, and a Cargo.toml
  // alone. The plain file checks that a non-folder is unclassified.
  for (const auto& dir : {with_origin, without_origin, cargo}) {
    fs::create_directories(dir);
  }
  git_setup(with_origin, "init -q");
  git_setup(with_origin, "remote add origin https://github.com/ana/demo.git");
  test::write_file(with_origin / "package.json", "{}");
  git_setup(without_origin, "init -q");
  test::write_file(cargo / "Cargo.toml", "");
  test::write_file(file, "");

  // The JSON is compared as text, so the member order kind, has_git, remote_url is part of what is
  // checked. remote_url is null when there is no origin or no git at all.
  EXPECT_EQ(
      to_json(classify_project_folder(with_origin)).dump(),
      R"({"kind":"project_root","has_git":true,"remote_url":"https://github.com/ana/demo.git"})");
  EXPECT_EQ(to_json(classify_project_folder(without_origin)).dump(),
            R"({"kind":"project_root","has_git":true,"remote_url":null})");
  EXPECT_EQ(to_json(classify_project_folder(cargo)).dump(),
            R"({"kind":"project_root","has_git":false,"remote_url":null})");
  EXPECT_EQ(kind_of(file), "unclassified");

  // A personal folder wins over the markers inside it.
  const auto inside = root.path() / "home/.claude/repo";
  fs::create_directories(inside / ".git");
  EXPECT_EQ(kind_of(inside), "personal_scope");
}

// Answers the picker from the test, on a thread of its own as the toolkit's picker does.
class FakeDialogs : public framework::plugins::Dialogs {
 public:
  // choose answers with m_choice and cancel answers no folder. drop returns without calling done,
  // so the callback is destroyed uncalled.
  enum class Mode { choose, cancel, drop };
  FakeDialogs(Mode mode, fs::path choice = {}) : m_mode(mode), m_choice(std::move(choice)) {}

  void pick_folder(FolderChosen done) override {
    // The call is counted in every mode, including drop, so a test can check that the picker was
    // shown exactly once.
    ++shown;
    if (m_mode == Mode::drop) {
      return;
    }
    // The callback and copies of both fields move into the thread, so it does not touch this
    // object after detach. The reply therefore reaches the app from a thread other than the
    // requester's.
    std::thread([done = std::move(done), mode = m_mode, choice = m_choice] {
      done(mode == Mode::choose ? std::optional<fs::path>(choice) : std::nullopt);
    }).detach();
  }
  std::atomic<int> shown{0};

 private:
  Mode m_mode;
  fs::path m_choice;
};

// Installs the given Dialogs as managed state, unless it is null, then sends the command and
// returns the first reply. Passing null leaves no Dialogs managed, which is how the refusal test
// is set up.
framework::HeadlessApp::Reply pick(framework::HeadlessApp& app,
                                   std::shared_ptr<framework::plugins::Dialogs> dialogs) {
  if (dialogs) {
    app.handle().manage<framework::plugins::Dialogs>(std::move(dialogs));
  }
  auto request = app.request("pick_default_project_folder", json::object());
  // The request goes through the same quota gate as a real call, and the test expects it to be
  // admitted.
  EXPECT_TRUE(dispatch_quota(Command::pick_default_project_folder, request));
  EXPECT_TRUE(app.wait_for_replies(1));
  return app.replies().at(0);
}

TEST(PickDefaultProjectFolder, ChosenFolderIsClassified) {
  TempDir root;
  test::write_file(root.path() / "package.json", "{}");
  // With HOME unset, the temporary root is not judged against a home folder, so package.json alone
  // makes it a project_root.
  ScopedEnv env("HOME", std::nullopt);
  framework::HeadlessApp app;
  auto dialogs = std::make_shared<FakeDialogs>(FakeDialogs::Mode::choose, root.path());
  const auto reply = pick(app, dialogs);
  ASSERT_TRUE(reply.ok) << reply.payload;
  // The reply carries the chosen path together with its classification, compared as text.
  EXPECT_EQ(reply.payload.dump(),
            R"({"path":")" + root.path().string() +
                R"(","classification":{"kind":"project_root","has_git":false,"remote_url":null}})");
  EXPECT_EQ(dialogs->shown, 1);
}

TEST(PickDefaultProjectFolder, CancelAnswersNull) {
  framework::HeadlessApp app;
  // A cancelled pick still succeeds, with a JSON null payload rather than an error.
  const auto reply = pick(app, std::make_shared<FakeDialogs>(FakeDialogs::Mode::cancel));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, nullptr);
}

TEST(PickDefaultProjectFolder, ANonUtf8ChoiceIsSentWithReplacementCharacters) {
  TempDir root;
  framework::HeadlessApp app;
  const auto reply =
      pick(app, std::make_shared<FakeDialogs>(FakeDialogs::Mode::choose, root.path() / "caf\xe9"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload["path"], root.path().string() + "/caf\xef\xbf\xbd");
  EXPECT_EQ(reply.payload["classification"]["kind"], "unclassified");
}

TEST(PickDefaultProjectFolder, APickerThatNeverAnswersClosesTheChannel) {
  framework::HeadlessApp app;
  const auto reply = pick(app, std::make_shared<FakeDialogs>(FakeDialogs::Mode::drop));
  EXPECT_FALSE(reply.ok);
  // rfind at position 0 is a prefix check, so the text after the prefix is not pinned.
  EXPECT_EQ(reply.payload.get<std::string>().rfind("folder picker channel closed: ", 0), 0u)
      << reply.payload;
}

TEST(PickDefaultProjectFolder, WithoutTheDialogPluginTheCommandIsRefused) {
  framework::HeadlessApp app;
  // With no Dialogs state at all, the refusal names both the missing state and the command.
  const auto reply = pick(app, nullptr);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload,
            "state `dialog` is not managed for command `pick_default_project_folder`");
}

}  // namespace
}  // namespace orrery::preferences
