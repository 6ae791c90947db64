#pragma once

#include <string_view>

namespace orrery::framework {

// Whether pages may hand `url` to the system's opener: web and mail links only, never files,
// other schemes or text with control characters.
bool is_external_link(std::string_view url);

}  // namespace orrery::framework
