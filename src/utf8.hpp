#pragma once

#include <string>
#include <string_view>

namespace orrery {

// `bytes` as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the longest prefix of `text` (valid UTF-8) of at most `max_bytes` bytes that
// does not split a character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

}  // namespace orrery
