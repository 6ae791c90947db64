#pragma once

// Private to the framework: which origin an address belongs to, for the bridge's grants.

#include <string>
#include <string_view>
#include <vector>

namespace orrery::framework {

// "scheme://host" of `url`, both lower case and without the port; empty for an address without
// a host, with user information, or with control characters.
std::string url_origin(std::string_view url);

// Whether `url` belongs to one of `origins` (each "scheme://host").
bool origin_granted(const std::vector<std::string>& origins, std::string_view url);

}  // namespace orrery::framework
