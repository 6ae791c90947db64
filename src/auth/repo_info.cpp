/*
 * Describes a project folder for the pages. A blocking git probe finds a GitHub origin with the
 * current branch and measures the working copy against its upstream; then, when there is a GitHub
 * remote, one request to GitHub's repository endpoint, sent with the stored token when one loads,
 * learns whether the repository is private. get_repo_info runs the probe on the blocking pool and
 * builds a JSON object whose name, branch and is_private stay null when unknown. Only an exception
 * from the probe becomes an error; every failure after it leaves a null.
 */
#include "auth/repo_info.hpp"

#include <charconv>
#include <sstream>

#include <fmt/core.h>

#include "auth/http_call.hpp"
#include "auth/token_store.hpp"
#include "git.hpp"
#include "logging.hpp"

namespace orrery::auth {
namespace {

// Strips spaces, tabs, CR and LF from both ends; a text of nothing but these gives an empty
// string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Any word that is not wholly a decimal number in range reads as 0, so "12x", "" and an
// overflowing count all give 0 rather than an error.
std::uint64_t read_count(const std::string& word) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size() ? value : 0;
}

// Checks run in a fixed order: no upstream gives no_remote; then each non-empty porcelain line
// (one per changed or untracked path) counts toward dirty; then rev-list prints "A<tab>B", commits
// only on HEAD and only on the upstream. Ahead wins when both are non-zero, so "3\t2\n" gives
// ahead 3. A failed status run skips the dirty check, and a failed rev-list reads as clean.
SyncState sync_state_of(const std::filesystem::path& folder) {
  if (!run_git(folder, {"rev-parse", "--abbrev-ref", "@{u}"})) {
    return {"no_remote", 0};
  }
  if (auto status = run_git(folder, {"status", "--porcelain"})) {
    std::uint64_t changed = 0;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        ++changed;
      }
    }
    if (changed > 0) {
      return {"dirty", changed};
    }
  }
  const auto counts = run_git(folder, {"rev-list", "--left-right", "--count", "HEAD...@{u}"});
  if (!counts) {
    return {"clean", 0};
  }
  std::istringstream words(trim(*counts));
  std::string ahead_word;
  std::string behind_word;
  words >> ahead_word >> behind_word;
  const auto ahead = read_count(ahead_word);
  const auto behind = read_count(behind_word);
  if (ahead > 0) {
    return {"ahead", ahead};
  }
  if (behind > 0) {
    return {"behind", behind};
  }
  return {"clean", 0};
}

// Names as GitHub allows them; anything else never reaches a request path.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string_view::npos;
}

// Only the three kinds that carry a count get a "count" member; clean and no_remote have just
// "kind".
nlohmann::ordered_json sync_state_json(const SyncState& state) {
  nlohmann::ordered_json out;
  out["kind"] = state.kind;
  if (state.kind == "dirty" || state.kind == "ahead" || state.kind == "behind") {
    out["count"] = state.count;
  }
  return out;
}

}  // namespace

// Prefixes are built from github_web_host and matched case-sensitively. Trailing slashes go first,
// then one ".git", so "git@HOST:o/r.git/" gives o and r; a third segment as in "o/r/tree" or an
// empty owner or repo gives none.
std::optional<std::pair<std::string, std::string>> parse_github_remote(std::string_view url) {
  const std::string host = github_web_host();
  const std::string prefixes[] = {"git@" + host + ":", "ssh://git@" + host + "/",
                                  "https://" + host + "/", "http://" + host + "/"};
  std::optional<std::string_view> rest;
  for (const auto& prefix : prefixes) {
    if (url.starts_with(prefix)) {
      rest = url.substr(prefix.size());
      break;
    }
  }
  if (!rest) {
    return std::nullopt;
  }
  while (rest->ends_with('/')) {
    rest->remove_suffix(1);
  }
  if (rest->ends_with(".git")) {
    rest->remove_suffix(4);
  }
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto owner = rest->substr(0, slash);
  const auto repo = rest->substr(slash + 1);
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(owner), std::string(repo)};
}

// The sync state is measured even when origin is not on GitHub. An empty or failed branch
// --show-current (a detached HEAD, for one) is reported as the branch "HEAD".
GitProbe git_probe(const std::filesystem::path& folder) {
  GitProbe probe;
  if (const auto origin = git_origin_url(folder)) {
    if (auto remote = parse_github_remote(*origin)) {
      auto branch = run_git(folder, {"branch", "--show-current"});
      std::string name = branch ? trim(*branch) : std::string();
      probe.remote = GithubRemote{std::move(remote->first), std::move(remote->second),
                                  name.empty() ? "HEAD" : std::move(name)};
    }
  }
  probe.sync_state = sync_state_of(folder);
  return probe;
}

framework::Task<std::optional<bool>> fetch_repo_meta(std::string owner, std::string repo,
                                                     std::optional<SecretString> token,
                                                     Endpoints endpoints) {
  // Names are checked before being formatted into the request path; a refused name gives none
  // without any request.
  if (!plain_name(owner) || !plain_name(repo)) {
    co_return std::nullopt;
  }
  auto request = http::Request::get(
      fmt::format("{}/repos/{}/{}", endpoints.github_api, owner, repo), repo_meta_timeout);
  apply_user_agent(request);
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"}};
  // The request keeps its own bearer header, so the token passed in is wiped as soon as it is set.
  if (token) {
    request.set_bearer(*token);
    token->wipe();
  }
  auto sent = call(std::move(request));
  const CallOutcome outcome = co_await std::move(sent);
  if (!outcome.response) {
    co_return std::nullopt;
  }
  const auto& response = *outcome.response;
  // A 2xx answer counts only when its body is a JSON object with a boolean "private"; a parse
  // exception is swallowed into none.
  if (response.status >= 200 && response.status <= 299) {
    try {
      const auto meta = nlohmann::json::parse(response.body);
      if (meta.is_object() && meta.contains("private") && meta["private"].is_boolean()) {
        co_return meta["private"].get<bool>();
      }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  // A 403 with no rate limit left is only logged; the caller still gets none, as for any other
  // status.
  if (response.status == 403 && header_value(response, "x-ratelimit-remaining") == "0") {
    logging::warn(logging::target::commands, "GitHub /repos rate-limited for {}/{}", owner, repo);
  }
  co_return std::nullopt;
}

framework::Task<Result<nlohmann::ordered_json>> get_repo_info(std::string folder,
                                                              Endpoints endpoints) {
  std::optional<GitProbe> probe;
  std::string failure;
  // git blocks, so the probe runs on the blocking pool; the lambda always yields a value, so probe
  // stays empty only when an exception is caught here and its text kept for the error.
  try {
    auto job = framework::tasks().spawn_blocking(
        [folder] { return std::optional<GitProbe>(git_probe(folder)); });
    probe = co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!probe) {
    co_return fail(fmt::format("git probe panicked: {}", failure));
  }
  nlohmann::ordered_json info;
  info["name"] = nullptr;
  info["branch"] = nullptr;
  info["is_private"] = nullptr;
  if (probe->remote) {
    const auto& remote = *probe->remote;
    info["name"] = remote.owner + "/" + remote.repo;
    info["branch"] = remote.branch;
    // A failed or empty token load leaves the request unauthenticated rather than failing the
    // call.
    std::optional<SecretString> token;
    auto load = load_github_token();
    if (auto loaded = co_await std::move(load); loaded && loaded->has_value()) {
      token = std::move(**loaded);
    }
    auto meta = fetch_repo_meta(remote.owner, remote.repo, std::move(token), endpoints);
    const auto is_private = co_await std::move(meta);
    if (is_private) {
      info["is_private"] = *is_private;
    }
  }
  info["sync_state"] = sync_state_json(probe->sync_state);
  co_return info;
}

}  // namespace orrery::auth
