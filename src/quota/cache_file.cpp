/*
 * Stores the quota cache as JSON under the home folder and loads it back. Saving creates the
 * folder and serializes the cache. A file there that no longer decodes is moved aside, and the
 * text is then written durably through a temporary file. A session counter behind one mutex lets a
 * save be refused once end_quota_session has run, and saves and clears never overlap.
 */
#include "quota/cache_file.hpp"

#include <mutex>

#include <fmt/core.h>

#include "common/kept_file.hpp"
#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/read_file.hpp"

namespace orrery::quota {
namespace {

namespace fs = std::filesystem;

enum class ReadStatus { ok, missing, failed };

// `text` is only set on ok. Unusable and Failed both give failed, along with the reader's error
// text.
ReadStatus read_text(const fs::path& path, std::string& text, std::string& error) {
  auto read = platform::read_file_checked(path);
  switch (read.outcome) {
    case platform::ReadOutcome::Read:
      text = std::move(read.text);
      return ReadStatus::ok;
    case platform::ReadOutcome::Missing:
      return ReadStatus::missing;
    case platform::ReadOutcome::Unusable:
    case platform::ReadOutcome::Failed:
      break;
  }
  error = std::move(read.error);
  return ReadStatus::failed;
}

// A file that no longer reads as a cache is kept beside it rather than overwritten, so whatever
// damaged it can still be looked at. False when the file must stay and not be written over: it
// could not be read in this run, or not be moved.
bool move_aside_if_unreadable(const fs::path& path) {
  // A missing file or a decodable cache may be overwritten. An Unusable file, or one read but not
  // decodable, goes to set_aside, and its result decides.
  const auto read = platform::read_file_checked(path);
  if (read.outcome == platform::ReadOutcome::Missing ||
      (read.outcome == platform::ReadOutcome::Read && decode_quota_cache(read.text))) {
    return true;
  }
  if (read.outcome == platform::ReadOutcome::Failed) {
    logging::warn(logging::target::quota_sync, "cannot read {} ({}); keeping it", path.string(),
                  read.error);
    return false;
  }
  return set_aside(path, logging::target::quota_sync, "not a quota cache");
}

}  // namespace

// The path comes only from platform::home_env; nothing is returned when that gives nothing.
std::optional<fs::path> quota_cache_path() {
  const auto home = platform::home_env();
  if (!home) {
    return std::nullopt;
  }
  return fs::path(*home) / ".orrery" / "cache" / "quota.json";
}

Result<void> save_quota_cache(const QuotaCache& cache) {
  const auto path = quota_cache_path();
  if (!path) {
    return fail("io: could not resolve $HOME for quota cache");
  }
  const auto dir = path->parent_path();
  std::error_code ec;
  // create_directories also succeeds when the folder already exists; only an error code stops the
  // save.
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(fmt::format("io: mkdir {}: {}", dir.string(), ec.message()));
  }
  std::string text;
  try {
    // dump can throw, for instance on a string that is not valid UTF-8, and this is reported as a
    // parse error.
    text = to_json(cache).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("parse: serialize: {}", e.what()));
  }
  if (!move_aside_if_unreadable(*path)) {
    return fail(fmt::format("io: write {}: the file there is kept", path->string()));
  }
  // The temporary name is the full path plus .tmp, i.e. quota.json.tmp beside the cache.
  auto temp = *path;
  temp += ".tmp";
  if (const auto failed = platform::write_file_durably(*path, temp, text)) {
    return fail(fmt::format("io: write {}: {}", path->string(), failed.message()));
  }
  return {};
}

namespace {

// session_lock guards session_number and is held across whole saves and clears, so a save cannot
// interleave with the end of a session.
std::mutex session_lock;
std::uint64_t session_number = 0;

}  // namespace

std::uint64_t quota_session() {
  const std::lock_guard lock(session_lock);
  return session_number;
}

// Gives false, not an error, when the session has ended since quota_session was read. For example,
// if session 3 was read and end_quota_session then raised it to 4, the save is skipped.
Result<bool> save_quota_cache_in_session(std::uint64_t session, const QuotaCache& cache) {
  const std::lock_guard lock(session_lock);
  if (session != session_number) {
    return false;
  }
  if (auto saved = save_quota_cache(cache); !saved) {
    return fail(saved.error());
  }
  return true;
}

// The number rises even when `clear` fails, so saves begun in the old session stay refused.
Result<void> end_quota_session(const std::function<Result<void>()>& clear) {
  const std::lock_guard lock(session_lock);
  ++session_number;
  return clear();
}

// No home and no file both give an empty optional. A read or decode failure is an error, and
// unlike a save, loading moves nothing aside.
Result<std::optional<QuotaCache>> load_quota_cache() {
  const auto path = quota_cache_path();
  if (!path) {
    return std::optional<QuotaCache>();
  }
  std::string text;
  std::string error;
  switch (read_text(*path, text, error)) {
    case ReadStatus::missing:
      return std::optional<QuotaCache>();
    case ReadStatus::failed:
      return fail(fmt::format("io: read {}: {}", path->string(), error));
    case ReadStatus::ok:
      break;
  }
  auto cache = decode_quota_cache(text);
  if (!cache) {
    return fail(fmt::format("parse: parse quota cache {}: {}", path->string(), cache.error()));
  }
  return std::optional<QuotaCache>(std::move(*cache));
}

}  // namespace orrery::quota
