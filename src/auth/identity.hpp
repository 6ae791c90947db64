#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orrery::auth {

// The signed-in GitHub user as the shell keeps and reports it.
struct UserIdentity {
  std::string login;
  std::string avatar_url;
  std::optional<std::string> email;
  std::optional<std::string> cached_at;
};

// The four members in their fixed order, absent values as null.
nlohmann::ordered_json identity_json(const UserIdentity& identity);

// Decodes the members in any order; login and avatar_url required, a repeated member or
// trailing text refused. Throws nothing: the error text is the decoder's.
Result<UserIdentity> parse_identity(const std::string& text);

// GitHub's current-user answer: login, avatar_url and email; other members ignored.
Result<UserIdentity> parse_github_user(const std::string& text);

// "2025-03-02T09:05:03Z": UTC, whole seconds; times before 1970 give the epoch.
std::string rfc3339_seconds(std::chrono::system_clock::time_point when);

// $HOME/.orrery/cache/identity.json, or none without HOME.
std::optional<std::filesystem::path> identity_cache_path();

// Errors carry the display form of an identity-cache AuthStorageError.
Result<void> save_identity_cache(const UserIdentity& identity);
Result<std::optional<UserIdentity>> load_identity_cache();
Result<void> clear_identity_cache();

// Damaged caches are moved aside to "<file>.corrupt.<stamp>" before they would be overwritten;
// the prefix also names copies that older builds made as "<file>.corrupt-<ms>".
inline constexpr const char* moved_aside_infix = ".corrupt";

// Removes the file and every moved-aside copy beside it; a file that is not there is no error.
// The error reads "remove {path}: {system text}".
Result<void> remove_with_moved_aside(const std::filesystem::path& path);

}  // namespace orrery::auth
