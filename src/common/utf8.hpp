#pragma once

#include <string>
#include <string_view>

namespace orrery {

// `bytes` as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the longest prefix of `text` (valid UTF-8) of at most `max_bytes` bytes that
// does not split a character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

// `bytes` made safe for one log line: invalid bytes as \xNN, control and bidirectional-formatting
// characters as \u{N}, and a backslash doubled, so nothing can forge a line or reorder its text.
std::string escape_for_log(std::string_view bytes);

// True for Unicode white space (the White_Space property).
bool is_unicode_white_space(char32_t c) noexcept;

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace orrery
