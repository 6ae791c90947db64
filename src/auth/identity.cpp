/*
 * Decodes, encodes and stores the signed-in user's identity. decode_identity backs both
 * parse_identity, for the cache file, and parse_github_user, for GitHub's answer; it refuses
 * repeated top-level members and control characters in any string it keeps. The cache lives under
 * HOME. save_identity_cache moves an unreadable or foreign file aside before writing durably
 * through a .tmp sibling. load_identity_cache treats a missing file or a missing HOME as no
 * identity, and clear_identity_cache removes the file along with its moved-aside copies. Every
 * cache error is wrapped as an identity-cache storage failure.
 */
#include "auth/identity.hpp"

#include <set>
#include <system_error>

#include <fmt/core.h>

#include "auth/token_store.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/kept_file.hpp"
#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/read_file.hpp"

namespace orrery::auth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// This wrapping is the error form that every cache function below returns.
Failure cache_failure(std::string text) {
  return storage_failure(AuthStorageError::identity_cache(std::move(text)));
}

// Every member goes on to a page, and the login to the log.
Result<std::string> checked_text(std::string text, const char* key) {
  if (http::has_control_character(text)) {
    return fail(fmt::format("`{}` holds a control character", key));
  }
  return text;
}

Result<std::string> required_string(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return fail(fmt::format("missing field `{}`", key));
  }
  if (!it->is_string()) {
    return fail(fmt::format("invalid type for `{}`: expected a string", key));
  }
  return checked_text(it->get<std::string>(), key);
}

Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const auto it = object.find(key);
  // Absent and null both give none; a number, array or object fails with the member's name.
  if (it == object.end() || it->is_null()) {
    return std::optional<std::string>();
  }
  if (!it->is_string()) {
    return fail(fmt::format("invalid type for `{}`: expected a string or null", key));
  }
  auto text = checked_text(it->get<std::string>(), key);
  if (!text) {
    return fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

nlohmann::ordered_json identity_json(const UserIdentity& identity) {
  nlohmann::ordered_json out;
  out["login"] = identity.login;
  out["avatar_url"] = identity.avatar_url;
  out["email"] = identity.email ? nlohmann::ordered_json(*identity.email) : nullptr;
  out["cached_at"] = identity.cached_at ? nlohmann::ordered_json(*identity.cached_at) : nullptr;
  return out;
}

namespace {

Result<UserIdentity> decode_identity(const std::string& text, bool with_cached_at) {
  // Only text that json_text_problem accepts reaches the parser, and its complaint is returned
  // unchanged.
  if (const auto problem = json_text_problem(text)) {
    return fail(*problem);
  }
  json parsed;
  try {
    std::set<std::string> seen;
    // The callback sees each key as it is read. At depth 1, which holds the object's own members,
    // a key already in seen throws. So {"login":"a","login":"b"} fails with duplicate field
    // `login` instead of keeping the last value, while nested objects may still repeat keys.
    parsed = json::parse(text, [&seen](int depth, json::parse_event_t event, json& value) {
      if (depth == 1 && event == json::parse_event_t::key &&
          !seen.insert(value.get<std::string>()).second) {
        throw std::runtime_error("duplicate field `" + value.get<std::string>() + "`");
      }
      return true;
    });
  } catch (const std::exception& e) {
    // Exceptions from the parser and from the duplicate check both end here as failures carrying
    // their messages.
    return fail(e.what());
  }
  if (!parsed.is_object()) {
    return fail("invalid type: expected an object");
  }
  auto login = required_string(parsed, "login");
  if (!login) {
    return fail(login.error());
  }
  auto avatar = required_string(parsed, "avatar_url");
  if (!avatar) {
    return fail(avatar.error());
  }
  auto email = optional_string(parsed, "email");
  if (!email) {
    return fail(email.error());
  }
  // cached_at starts empty and only the cache path fills it, so a cached_at member in GitHub's
  // answer is ignored.
  UserIdentity identity_out{std::move(*login), std::move(*avatar), std::move(*email), {}};
  if (with_cached_at) {
    auto cached_at = optional_string(parsed, "cached_at");
    if (!cached_at) {
      return fail(cached_at.error());
    }
    identity_out.cached_at = std::move(*cached_at);
  }
  return identity_out;
}

}  // namespace

Result<UserIdentity> parse_identity(const std::string& text) {
  return decode_identity(text, true);
}

Result<UserIdentity> parse_github_user(const std::string& text) {
  return decode_identity(text, false);
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  if (seconds.time_since_epoch().count() < 0) {
    seconds = sys_seconds{};
  }
  // Flooring to days splits the second count into a calendar date and a time of day. For 90061
  // seconds, that is 1970-01-02 and 01:01:01.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::optional<fs::path> identity_cache_path() {
  // Without HOME there is no cache: load answers none, clear succeeds and save fails.
  const auto home = platform::home_env();
  if (!home) {
    return std::nullopt;
  }
  return fs::path(*home) / ".orrery" / "cache" / "identity.json";
}

Result<void> save_identity_cache(const UserIdentity& identity) {
  const auto path = identity_cache_path();
  if (!path) {
    return cache_failure("could not resolve $HOME for identity cache");
  }
  std::error_code ec;
  const auto folder = path->parent_path();
  // create_directories reports no error when the folder already exists, so only a real failure
  // stops the save.
  fs::create_directories(folder, ec);
  if (ec) {
    return cache_failure(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
  }
  std::string text;
  try {
    text = identity_json(identity).dump(2);
  } catch (const std::exception& e) {
    return cache_failure(fmt::format("serialize: {}", e.what()));
  }
  // Whatever is there now and does not read as a cache is kept beside it, never overwritten.
  const auto existing = platform::read_file_checked(*path);
  // A file that exists but cannot be read is left in place and the save fails, since it cannot be
  // checked.
  if (existing.outcome == platform::ReadOutcome::Failed) {
    return cache_failure(fmt::format("read {}: {}; keeping it", path->string(), existing.error));
  }
  // An unusable file, or readable text that parse_identity refuses, is moved aside before writing.
  // A missing file or a valid cache is simply replaced.
  if (existing.outcome == platform::ReadOutcome::Unusable ||
      (existing.outcome == platform::ReadOutcome::Read && !parse_identity(existing.text))) {
    if (!set_aside(*path, logging::target::root,
                   existing.error.empty() ? "not an identity cache" : existing.error)) {
      return cache_failure(
          fmt::format("write {}: the unusable file there could not be moved", path->string()));
    }
  }
  auto temp = *path;
  temp += ".tmp";
  if (const auto failed = platform::write_file_durably(*path, temp, text)) {
    return cache_failure(fmt::format("write {}: {}", path->string(), failed.message()));
  }
  return {};
}

Result<std::optional<UserIdentity>> load_identity_cache() {
  const auto path = identity_cache_path();
  if (!path) {
    return std::optional<UserIdentity>();
  }
  const auto read = platform::read_file_checked(*path);
  // Missing means no identity rather than an error, while an unreadable file fails instead of
  // being treated as empty.
  switch (read.outcome) {
    case platform::ReadOutcome::Missing:
      return std::optional<UserIdentity>();
    case platform::ReadOutcome::Unusable:
    case platform::ReadOutcome::Failed:
      return cache_failure(fmt::format("read {}: {}", path->string(), read.error));
    case platform::ReadOutcome::Read:
      break;
  }
  const std::string& text = read.text;
  // Bytes that are not valid UTF-8 fail before parsing, with a read error rather than a parse
  // error.
  if (!platform::is_valid_utf8(text)) {
    return cache_failure(
        fmt::format("read {}: stream did not contain valid UTF-8", path->string()));
  }
  auto identity = parse_identity(text);
  if (!identity) {
    return cache_failure(
        fmt::format("parse identity cache {}: {}", path->string(), identity.error()));
  }
  return std::optional<UserIdentity>(std::move(*identity));
}

Result<void> remove_with_moved_aside(const fs::path& path) {
  std::error_code ec;
  // A file already gone is not an error, but any other removal failure returns before any copies
  // are touched.
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("remove {}: {}", path.string(), ec.message()));
  }
  const std::string prefix = path.filename().string() + moved_aside_infix;
  // Listed without exceptions: a folder that cannot be read simply has no copies to remove.
  std::error_code list_error;
  // Each step checks list_error, so a listing failure midway ends the loop quietly, leaving only
  // the copies found so far removed.
  for (fs::directory_iterator it(path.parent_path(), list_error), end; !list_error && it != end;
       it.increment(list_error)) {
    const auto& entry = it->path();
    if (!entry.filename().string().starts_with(prefix)) {
      continue;
    }
    fs::remove(entry, ec);
    // A copy that cannot be removed stops the loop, so later copies stay in place.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(fmt::format("remove {}: {}", entry.string(), ec.message()));
    }
  }
  return {};
}

Result<void> clear_identity_cache() {
  const auto path = identity_cache_path();
  if (!path) {
    return {};
  }
  if (auto removed = remove_with_moved_aside(*path); !removed) {
    return cache_failure(removed.error());
  }
  return {};
}

}  // namespace orrery::auth
