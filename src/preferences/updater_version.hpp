#pragma once

// Semantic versions (major.minor.patch[-pre][+build]) as the updater reads them from manifests.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orrery::preferences {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the '-'
  std::string build;  // without the '+'

  // Exact identity: every part, build metadata included.
  bool operator==(const SemVer&) const = default;
};

// No release needs a longer version text, and the text goes into pages, events and settings.
inline constexpr std::size_t max_version_length = 64;

// Accepts one leading 'v'. Numbers have no leading zeros; identifiers are [0-9A-Za-z-]. A text
// longer than `max_version_length` is refused, and an error shows the text only in part.
Result<SemVer> parse_semver(std::string_view text);

// The canonical text, without a leading 'v'.
std::string to_string(const SemVer& version);

// Precedence: build metadata ignored, a pre-release sorts before its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Whether a manifest's version is offered to a program running `running`: any difference when
// downgrades are allowed, else only a higher precedence.
bool is_offered(const SemVer& running, const SemVer& offered, bool allow_downgrades);

}  // namespace orrery::preferences
