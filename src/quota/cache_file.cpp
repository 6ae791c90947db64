#include "quota/cache_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "logging.hpp"
#include "platform/env.hpp"
#include "quota/timestamp.hpp"

namespace orrery::quota {
namespace {

namespace fs = std::filesystem;

enum class ReadStatus { ok, missing, failed };

ReadStatus read_text(const fs::path& path, std::string& text, std::string& error) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    return ReadStatus::missing;
  }
  if (fs::is_directory(status)) {
    error = platform::errno_text(EISDIR);
    return ReadStatus::failed;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == ENOENT) {
      return ReadStatus::missing;
    }
    error = platform::errno_text(code);
    return ReadStatus::failed;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return ReadStatus::failed;
  }
  text = std::move(buffer).str();
  return ReadStatus::ok;
}

// A file that no longer reads as a cache is kept beside it rather than overwritten, so whatever
// damaged it can still be looked at.
void move_aside_if_unreadable(const fs::path& path) {
  std::string text;
  std::string error;
  if (read_text(path, text, error) != ReadStatus::ok || decode_quota_cache(text)) {
    return;
  }
  auto aside = path;
  aside += fmt::format(".corrupt-{}", parse_rfc3339_ms(now_rfc3339_ms()).value_or(0));
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    logging::warn(logging::target::quota_sync, "could not move damaged {} aside: {}", path.string(),
                  ec.message());
  } else {
    logging::warn(logging::target::quota_sync, "damaged quota cache moved to {}", aside.string());
  }
}

}  // namespace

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
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(fmt::format("io: mkdir {}: {}", dir.string(), ec.message()));
  }
  std::string text;
  try {
    text = to_json(cache).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("parse: serialize: {}", e.what()));
  }
  move_aside_if_unreadable(*path);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail(fmt::format("io: write {}: {}", path->string(), platform::errno_text()));
  }
  out << text;
  out.flush();
  if (!out) {
    return fail(fmt::format("io: write {}: {}", path->string(), platform::errno_text()));
  }
  return {};
}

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
