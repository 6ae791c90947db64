#include "auth/quota_cache_file.hpp"

#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "platform/env.hpp"
#include "platform/read_file.hpp"

namespace orrery::auth {

namespace fs = std::filesystem;

std::optional<fs::path> quota_cache_file() {
  const auto home = platform::get_env("HOME");
  if (!home) {
    return std::nullopt;
  }
  return fs::path(*home) / ".orrery" / "cache" / "quota.json";
}

Result<void> clear_quota_cache() {
  const auto path = quota_cache_file();
  if (!path) {
    return {};
  }
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("io: remove {}: {}", path->string(), ec.message()));
  }
  return {};
}

std::optional<std::string> cached_quota_tier() {
  const auto path = quota_cache_file();
  if (!path) {
    return std::nullopt;
  }
  const auto read = platform::read_file_checked(*path);
  if (read.outcome != platform::ReadOutcome::Read) {
    return std::nullopt;
  }
  const auto parsed = parse_json_text(read.text);
  if (!parsed) {
    return std::nullopt;
  }
  try {
    const auto& cache = *parsed;
    // A cache is whole or unusable: its three members must be there.
    if (!cache.is_object() || !cache.contains("local_at_sync") ||
        !cache.contains("clock_skew_ms") || !cache.contains("response")) {
      return std::nullopt;
    }
    const auto& tier = cache.at("response").at("tier");
    if (!tier.is_string()) {
      return std::nullopt;
    }
    const auto value = tier.get<std::string>();
    if (value == "free" || value == "pro" || value == "enterprise") {
      return value;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace orrery::auth
