#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery::context {

// Where a page comes from, taken from its address.
enum class PageOrigin { Local, Loopback127, Localhost, None };

PageOrigin classify_page_url(std::string_view url);

// Whether a page at `page_url` in window `window_label` may call `command_key`. Commands that no
// grant names are refused.
bool command_allowed(std::string_view command_key, std::string_view window_label,
                     std::string_view page_url);

// The origins ("scheme://host", any port) whose pages hold at least one grant in window
// `window_label`; pages of every other origin get no bridge there. The framework holds the remote
// ones to the port of the runtime the shell started or adopted.
std::vector<std::string> granted_origins(std::string_view window_label);

// Every command key that some grant names, each once.
std::vector<std::string_view> granted_command_keys();

}  // namespace orrery::context
