#pragma once

#include <string_view>

namespace orrery::context {

// Where a page comes from, taken from its address.
enum class PageOrigin { Local, Loopback127, Localhost, None };

PageOrigin classify_page_url(std::string_view url);

// Whether a page at `page_url` in window `window_label` may call `command_key`. Commands that no
// grant names are refused.
bool command_allowed(std::string_view command_key, std::string_view window_label,
                     std::string_view page_url);

}  // namespace orrery::context
