/*
 * Checks UTF-8 against the standard well-formed byte ranges: utf8_lossy copies each valid sequence
 * and writes one U+FFFD per rejected byte, and utf8_prefix_length finds a cut that does not fall
 * inside a character.
 */
#include "utf8.hpp"

namespace orrery {
namespace {

// The length of the valid sequence starting at `i`, or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs a second byte of at least A0 and ED one of at most 9F, rejecting overlong forms and
    // surrogates; F0 and F4 likewise bound four-byte forms to U+10000 through U+10FFFF.
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid rather than read past the end.
  if (i + length > s.size()) {
    return 0;
  }
  if (byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a truncated E2 82 at the end yields two replacements: E2
      // fails the length check, then 82 is not a lead byte.
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text.size();
  }
  // For 61 C3 A9 with max_bytes 2, text[2] is the continuation byte A9, so end steps back to 1 and
  // the prefix keeps only 61.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end;
}

}  // namespace orrery
