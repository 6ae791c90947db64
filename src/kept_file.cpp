/*
 * Reads a file the application keeps and, when its content is unusable, moves it aside under a
 * timestamped name so it is no longer in the way. read_kept_file passes successful reads and
 * missing files through, sets aside unusable files, and logs other read failures while leaving the
 * file where it is. set_aside tries the name with ".corrupt." and a stamp, then adds -1, -2 and so
 * on, and never replaces an existing file.
 */
#include "kept_file.hpp"

#include <chrono>

#include <fmt/core.h>

#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "preferences/settings_load.hpp"

namespace orrery {
namespace {

// The most moves aside within one second that get a name of their own.
constexpr int max_same_second_names = 1000;

}  // namespace

bool set_aside(const std::filesystem::path& path, std::string_view log_target,
               std::string_view reason) {
  // Example: "prefs.json" becomes "prefs.json.corrupt.<stamp>", and on a clash within the same
  // second "prefs.json.corrupt.<stamp>-1", then "-2".
  const auto base = path.string() + ".corrupt." +
                    preferences::compact_utc_stamp(std::chrono::system_clock::now());
  std::string last_error = "no free name within one second";
  for (int n = 0; n < max_same_second_names; ++n) {
    const std::filesystem::path target = n == 0 ? base : fmt::format("{}-{}", base, n);
    const auto ec = platform::rename_no_replace(path, target);
    if (!ec) {
      logging::warn(log_target, "unusable file {} ({}) moved aside to {}", path.string(), reason,
                    target.string());
      return true;
    }
    // Only a taken name moves on to the next number; any other error stops the search and is
    // logged.
    if (ec != std::errc::file_exists) {
      last_error = ec.message();
      break;
    }
  }
  logging::warn(log_target, "unusable file {} ({}) could not be moved aside: {}", path.string(),
                reason, last_error);
  return false;
}

platform::FileRead read_kept_file(const std::filesystem::path& path, std::string_view log_target,
                                  std::uint64_t max_bytes) {
  auto read = platform::read_file_checked(path, max_bytes);
  switch (read.outcome) {
    case platform::ReadOutcome::Read:
    case platform::ReadOutcome::Missing:
      break;
    case platform::ReadOutcome::Unusable:
      // Once the file has been moved aside, the outcome stays Unusable.
      if (!set_aside(path, log_target, read.error)) {
        // Still in place: nothing may write over it.
        read.outcome = platform::ReadOutcome::Failed;
      }
      break;
    case platform::ReadOutcome::Failed:
      logging::warn(log_target, "cannot read {} ({}); keeping it as it is", path.string(),
                    read.error);
      break;
  }
  return read;
}

}  // namespace orrery
