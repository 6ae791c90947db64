#pragma once

#include <string_view>

namespace orrery::framework {

// Whether pages may hand `url` to the system's opener: web and mail links only, never files,
// other schemes or text with control characters. A mail link may fill in only the fields to, cc,
// bcc, subject and body, however its names are written or encoded.
bool is_external_link(std::string_view url);

}  // namespace orrery::framework
