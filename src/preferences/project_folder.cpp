/*
 * Sorts a folder the user picks into home folder, personal agent configuration, project or
 * nothing, by comparing its written path with HOME and looking for marker entries. It also serves
 * the folder picker as a coroutine: the picker's call-back answers over a one-slot channel,
 * classification runs on a blocking task, and to_json shapes the result for the pages.
 */
#include "preferences/project_folder.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <string_view>
#include <vector>

#include "git.hpp"
#include "platform/env.hpp"

namespace orrery::preferences {
namespace {

namespace fs = std::filesystem;
using Kind = FolderClassification::Kind;

// Personal configuration folders of coding agents, directly under the home folder.
constexpr std::array<std::string_view, 7> personal_folders = {
    ".claude", ".claude-plugin", ".tessel", ".codex", ".cursor", ".copilot", ".gemini"};

// A path's components as written: repeated and trailing separators and "." after the first
// component carry no meaning; ".." stays. Nothing is resolved against the file system.
std::vector<std::string> components(const fs::path& path) {
  // For example, "/a//b/./c/" gives "/", "a", "b", "c", while "./x" keeps its leading "." because
  // nothing precedes it; the loop runs until start passes the end, so a final empty part is seen
  // and dropped.
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && !(part == "." && !out.empty())) {
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return out;
}

// Compares whole components: /home/u/.x/y starts with /home/u/.x, but /home/u/.xy does not.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

FolderClassification of_kind(Kind kind) {
  FolderClassification classification;
  classification.kind = kind;
  return classification;
}

}  // namespace

FolderClassification classify_project_folder(const fs::path& path) {
  std::error_code ec;
  // Anything that is not a folder, or cannot be checked, is unclassified before any other test.
  if (!fs::is_directory(path, ec)) {
    return of_kind(Kind::unclassified);
  }
  const auto parts = components(path);
  // Paths are compared as written, not resolved, so a link to the home folder is not the home
  // root; without HOME only the later tests apply.
  if (const auto home = platform::get_env("HOME")) {
    const auto home_parts = components(*home);
    if (parts == home_parts) {
      return of_kind(Kind::home_root);
    }
    // These tests come before the .git check, so a repository inside a personal folder is still a
    // personal scope.
    for (const auto name : personal_folders) {
      if (starts_with(parts, components(fs::path(*home) / name))) {
        return of_kind(Kind::personal_scope);
      }
    }
  }
  // A "skills" component right after the first listed folder name, anywhere in the path, also
  // marks a personal scope.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".claude" && parts[i + 1] == "skills") {
      return of_kind(Kind::personal_scope);
    }
  }
  // Any .git entry, whether a folder or a file, makes a project root, with remote_url taken from
  // git_origin_url.
  if (entry_exists(path / ".git")) {
    FolderClassification project = of_kind(Kind::project_root);
    project.has_git = true;
    project.remote_url = git_origin_url(path);
    return project;
  }
  bool marked = false;
  // Every marker is tested; any one of them makes a project root with has_git and remote_url left
  // as of_kind set them.
  for (const char* marker : {".tessel", "package.json", "Cargo.toml"}) {
    marked = entry_exists(path / marker) || marked;
  }
  return of_kind(marked ? Kind::project_root : Kind::unclassified);
}

nlohmann::ordered_json to_json(const FolderClassification& classification) {
  nlohmann::ordered_json out;
  switch (classification.kind) {
    case Kind::home_root:
      out["kind"] = "home_root";
      break;
    case Kind::personal_scope:
      out["kind"] = "personal_scope";
      break;
    case Kind::project_root:
      out["kind"] = "project_root";
      out["has_git"] = classification.has_git;
      // A missing remote becomes JSON null, so project roots always carry the key.
      out["remote_url"] = classification.remote_url
                              ? nlohmann::ordered_json(*classification.remote_url)
                              : nlohmann::ordered_json(nullptr);
      break;
    case Kind::unclassified:
      out["kind"] = "unclassified";
      break;
  }
  return out;
}

framework::Task<Result<nlohmann::ordered_json>> pick_default_project_folder(
    std::shared_ptr<framework::plugins::Dialogs> dialogs) {
  using Channel =
      asio::experimental::concurrent_channel<void(asio::error_code, std::optional<std::string>)>;
  // A capacity of one lets the call-back's try_send succeed without waiting for the receiver.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);

  // Closes the channel when the picker drops its call-back without answering, so the command
  // does not wait for ever.
  struct Sender {
    explicit Sender(std::shared_ptr<Channel> to) : channel(std::move(to)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!sent) {
        channel->close();
      }
    }
    std::shared_ptr<Channel> channel;
    bool sent = false;
  };
  auto sender = std::make_shared<Sender>(channel);
  dialogs->pick_folder([sender](std::optional<fs::path> chosen) {
    std::optional<std::string> text;
    if (chosen) {
      text = utf8_lossy(chosen->native());
    }
    // A failed send means the command is gone; there is nobody left to tell.
    sender->sent = sender->channel->try_send(asio::error_code{}, std::move(text)) || sender->sent;
  });
  // After this reset the call-back's copy is the only owner of the Sender, so a picker that drops
  // the call-back unanswered destroys it and closes the channel.
  sender.reset();

  auto [ec, text] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // A closed channel means the picker gave up without answering; a null text (a cancelled choice)
  // answers null below.
  if (ec) {
    co_return fail("folder picker channel closed: " + ec.message());
  }
  if (!text) {
    co_return nlohmann::ordered_json(nullptr);
  }
  const fs::path path(*text);
  // Classification touches the file system and may run git, so it runs as a blocking task instead
  // of on the coroutine's executor.
  auto classify =
      framework::tasks().spawn_blocking([path] { return classify_project_folder(path); });
  const auto classification = co_await std::move(classify);
  nlohmann::ordered_json out;
  out["path"] = *text;
  out["classification"] = to_json(classification);
  co_return out;
}

}  // namespace orrery::preferences
