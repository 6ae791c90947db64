#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/endpoints.hpp"
#include "auth/secret.hpp"
#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

inline constexpr std::chrono::seconds repo_meta_timeout{5};

// How the working copy stands against its upstream: "clean", "no_remote", or "dirty", "ahead",
// "behind" with a count.
struct SyncState {
  std::string kind = "no_remote";
  std::uint64_t count = 0;
};

struct GithubRemote {
  std::string owner;
  std::string repo;
  std::string branch;
};

struct GitProbe {
  std::optional<GithubRemote> remote;
  SyncState sync_state;
};

// Owner and repository of a GitHub origin address; none for other hosts and shapes.
std::optional<std::pair<std::string, std::string>> parse_github_remote(std::string_view url);

// Runs git in `folder` (blocking): the GitHub remote with its branch, and the sync state.
GitProbe git_probe(const std::filesystem::path& folder);

// Whether GitHub says the repository is private; none on any failure.
framework::Task<std::optional<bool>> fetch_repo_meta(std::string owner, std::string repo,
                                                     std::optional<SecretString> token,
                                                     Endpoints endpoints = {});

// {name, branch, is_private, sync_state} of a project folder.
framework::Task<Result<nlohmann::ordered_json>> get_repo_info(std::string folder,
                                                              Endpoints endpoints = {});

}  // namespace orrery::auth
