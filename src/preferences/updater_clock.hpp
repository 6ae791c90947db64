#pragma once

// UTC instants as the updater stores them ("2025-03-01T09:30:00Z").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::preferences {

// Whole seconds since 1970-01-01T00:00:00Z, the fraction dropped; earlier instants count as 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

std::string format_utc_seconds(std::uint64_t seconds);

// The fixed-position reading of a stored check time: fields at bytes 0-3, 5-6, 8-9, 11-12,
// 14-15 and 17-18, unsigned decimals with an optional '+', no calendar range checks.
std::optional<std::int64_t> parse_last_checked_at(std::string_view text);

}  // namespace orrery::preferences
