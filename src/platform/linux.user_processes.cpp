/*
 * Finds this user's live processes that pass a test by walking /proc: each numeric entry owned by
 * this user and not a zombie is handed to the test, and the three public lookups differ only in
 * the test they pass.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/env.hpp"
#include "platform/linux.proc_text.hpp"
#include "platform/process.hpp"

namespace orrery::platform {
namespace {

// The live processes of this user (the owner of /proc/PID) for which `keep` holds.
std::vector<std::uint32_t> user_processes_where(const std::function<bool(std::uint32_t)>& keep) {
  std::vector<std::uint32_t> found;
  std::error_code ec;
  // A failed listing or a failed step ends the walk with what was found so far.
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto pid = parse_number<std::uint32_t>(it->path().filename().string());
    struct stat owner {};
    // Entries whose names are not numbers are not processes; the test runs only after the owner
    // and liveness checks pass.
    if (!pid || ::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user_id()) {
      continue;
    }
    if (process_alive(*pid) && keep(*pid)) {
      found.push_back(*pid);
    }
  }
  return found;
}

}  // namespace

std::vector<std::uint32_t> user_group_members(std::uint32_t pgid) {
  if (pgid <= 1) {
    return {};
  }
  return user_processes_where([pgid](std::uint32_t pid) { return process_group(pid) == pgid; });
}

std::vector<std::uint32_t> user_processes_marked(std::string_view name, std::string_view value) {
  return user_processes_where(
      [name, value](std::uint32_t pid) { return process_start_env(pid, name) == value; });
}

std::vector<MarkedProcess> user_processes_carrying(std::string_view name) {
  std::vector<MarkedProcess> found;
  for (const auto pid : user_processes_where(
           [name](std::uint32_t pid) { return process_start_env(pid, name).has_value(); })) {
    // The value is read a second time to keep it, so a process that ended or lost the variable in
    // between is left out.
    if (auto value = process_start_env(pid, name)) {
      found.push_back({pid, std::move(*value)});
    }
  }
  return found;
}

}  // namespace orrery::platform
