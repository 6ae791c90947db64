#include "common/kept_file.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "preferences/settings_load.hpp"

namespace orrery {
namespace {

// The most moves aside within one second that get a name of their own.
constexpr int max_same_second_names = 1000;

// "YYYYMMDD-HHMMSS", the stamp of compact_utc_stamp.
constexpr std::size_t stamp_length = 15;

// One moved-aside copy found on disk: a greater stamp, then a greater n, means a newer copy.
struct AsideCopy {
  std::string stamp;
  unsigned long long n = 0;
  std::filesystem::path path;
};

// The stamp and same-second number of a copy's name suffix, or nothing for another name.
std::optional<AsideCopy> parse_copy_suffix(std::string_view suffix) {
  // "12345678-123456" gives n 0 and "12345678-123456-3" gives n 3; a wrong length, a missing dash
  // at index 8 or other characters are refused.
  if (suffix.size() < stamp_length) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < stamp_length; ++i) {
    const bool dash = i == 8;
    if (dash ? suffix[i] != '-' : (suffix[i] < '0' || suffix[i] > '9')) {
      return std::nullopt;
    }
  }
  AsideCopy copy{std::string(suffix.substr(0, stamp_length)), 0, {}};
  const auto rest = suffix.substr(stamp_length);
  if (rest.empty()) {
    return copy;
  }
  // The rest must be '-' and at least one digit, all of it read by from_chars, so "-3x" or a
  // number too large for n is refused.
  if (rest.size() < 2 || rest.front() != '-') {
    return std::nullopt;
  }
  const auto digits = rest.substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), copy.n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return copy;
}

}  // namespace

bool set_aside(const std::filesystem::path& path, std::string_view log_target,
               std::string_view reason) {
  const auto base = path.string() + ".corrupt." +
                    preferences::compact_utc_stamp(std::chrono::system_clock::now());
  // Kept only when every number up to the cap is already taken.
  std::string last_error = "no free name within one second";
  // Starting at next_copy_number rather than 0 means a name freed by pruning is not reused.
  for (int n = next_copy_number(base); n < max_same_second_names; ++n) {
    const std::filesystem::path target = n == 0 ? base : fmt::format("{}-{}", base, n);
    const auto ec = platform::rename_no_replace(path, target);
    if (!ec) {
      logging::warn(log_target, "unusable file {} ({}) moved aside to {}", path.string(), reason,
                    target.string());
      prune_set_aside_copies(path, log_target);
      return true;
    }
    // file_exists means the name is taken, so the next number is tried; any other error stops the
    // loop.
    if (ec != std::errc::file_exists) {
      last_error = ec.message();
      break;
    }
  }
  logging::warn(log_target, "unusable file {} ({}) could not be moved aside: {}", path.string(),
                reason, last_error);
  return false;
}

int next_copy_number(const std::filesystem::path& base) {
  const auto name = base.filename().string();
  // An empty parent means a name relative to the working folder.
  const auto folder = base.parent_path().empty() ? std::filesystem::path(".") : base.parent_path();
  int next = 0;
  std::error_code ec;
  // A listing error ends the scan, and what was seen so far decides the number.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto other = it->path().filename().string();
    // The bare base counts as number 0, so with "base" and "base-2" present, the next number is 3.
    if (other == name) {
      next = std::max(next, 1);
    } else if (other.starts_with(name + "-")) {
      int n = 0;
      const auto digits = std::string_view(other).substr(name.size() + 1);
      const auto [end_ptr, parsed] =
          std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Suffixes outside 0..999 are ignored, so a stray large one cannot push the start past the
      // cap.
      if (parsed == std::errc() && end_ptr == digits.data() + digits.size() && n >= 0 &&
          n < max_same_second_names) {
        next = std::max(next, n + 1);
      }
    }
  }
  return next;
}

void prune_set_aside_copies(const std::filesystem::path& path, std::string_view log_target,
                            std::size_t keep) {
  const auto prefix = path.filename().string() + ".corrupt.";
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::vector<AsideCopy> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    auto copy = parse_copy_suffix(std::string_view(name).substr(prefix.size()));
    std::error_code type_ec;
    // The type is read without following links, so a link to a folder is treated as a copy.
    if (!copy || it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      continue;
    }
    copy->path = it->path();
    copies.push_back(std::move(*copy));
  }
  // A failed listing prunes nothing, because a partial list could misjudge which copies are
  // newest.
  if (ec) {
    logging::warn(log_target, "cannot list {} to prune old copies: {}", folder.string(),
                  ec.message());
    return;
  }
  if (copies.size() <= keep) {
    return;
  }
  // Stamps are fixed-width digits, so comparing them as strings orders them by time; everything
  // after the first `keep` entries is removed.
  std::sort(copies.begin(), copies.end(), [](const AsideCopy& a, const AsideCopy& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.n > b.n;
  });
  for (auto it = copies.begin() + static_cast<std::ptrdiff_t>(keep); it != copies.end(); ++it) {
    std::error_code removed;
    // False with no error means the copy was already gone, and that is not logged.
    if (std::filesystem::remove(it->path, removed)) {
      logging::info(log_target, "removed old copy {}", it->path.string());
    } else if (removed) {
      logging::warn(log_target, "cannot remove old copy {}: {}", it->path.string(),
                    removed.message());
    }
  }
}

platform::FileRead read_kept_file(const std::filesystem::path& path, std::string_view log_target,
                                  std::uint64_t max_bytes) {
  auto read = platform::read_file_checked(path, max_bytes);
  switch (read.outcome) {
    case platform::ReadOutcome::Read:
    case platform::ReadOutcome::Missing:
      break;
    case platform::ReadOutcome::Unusable:
      if (!set_aside(path, log_target, read.error)) {
        // Still in place: nothing may write over it.
        read.outcome = platform::ReadOutcome::Failed;
      }
      break;
    // The file stays untouched; only the log records the failure.
    case platform::ReadOutcome::Failed:
      logging::warn(log_target, "cannot read {} ({}); keeping it as it is", path.string(),
                    read.error);
      break;
  }
  return read;
}

}  // namespace orrery
