#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::quota {

// Milliseconds since 1970-01-01T00:00:00Z of an RFC 3339 timestamp read at fixed byte positions
// ("YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH[:]MM)"). Fields are not held to their ranges; nothing on a
// malformed text or on overflow.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Whether `text` reads as above with every field in its range: a day of its month, a time of day
// (a leap second allowed) and an offset of less than a day.
bool rfc3339_fields_in_range(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a non-negative count of milliseconds since 1970.
std::string format_rfc3339_ms(std::int64_t ms);

// The current UTC time as above; a clock before 1970 gives the start of 1970.
std::string now_rfc3339_ms();

}  // namespace orrery::quota
