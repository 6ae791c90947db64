#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_discovery/instance.hpp"

namespace orrery::process_discovery {

// The JSON object a runtime keeps in its lock file.
struct LockFileV1 {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string cmdline;
  std::string started_at;
  std::optional<std::string> source;
};

// Nothing when the text is not such an object (a missing required key, a wrong type, a number
// out of range).
std::optional<LockFileV1> parse_lock_file(std::string_view text);

InstanceSource source_from_lock(const std::optional<std::string>& source);

// Seconds since 1970 (UTC) of a start time read at its fixed byte positions, or nothing.
std::optional<std::int64_t> parse_started_at(std::string_view text);

// Locks older than this are stale.
inline constexpr std::int64_t max_lock_age_seconds = 86'400;

// `.orrery/runtime` under HOME, else USERPROFILE; nothing without either.
std::optional<std::filesystem::path> runtime_lock_dir();

// The lock folder the shell may read and clean: runtime_lock_dir when every step to it below the
// home folder is this user's (platform::own_folder), links resolved. Nothing otherwise, the
// reason logged once per run: another user's folder (a HOME kept by sudo, a link into another
// user's folder) is theirs to keep, live locks and all.
std::optional<std::filesystem::path> own_lock_dir();

// The live instances of the lock files in `dir`, in listing order, one per pid. Nothing is read
// or removed unless `dir` itself is a folder of this user's. Unreadable files are deleted
// silently and unusable ones moved aside; a lock too old, or whose pid is gone or was given to a
// process that started after startedAt, is logged and deleted. A lock whose live pid is not
// proven its runtime (prove_instance) is not listed and is kept.
std::vector<DetectedInstance> read_lock_instances(const std::filesystem::path& dir,
                                                  std::chrono::system_clock::time_point now);

// Deletes the lock files in `dir` that name `pid`, once that runtime is known to have ended: one
// killed before it could remove its own lock leaves it behind. Other files are left alone, and
// all of them when `dir` is not a folder of this user's.
void remove_locks_of(const std::filesystem::path& dir, std::uint32_t pid);

}  // namespace orrery::process_discovery
