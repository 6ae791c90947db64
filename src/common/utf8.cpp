/*
 * Scans byte strings as UTF-8 with one shared validator, sequence_length, which accepts only
 * well-formed sequences, and decode turns an accepted sequence into its code point.
 * escape_for_log, utf8_lossy and the forward pass of trim_unicode_white_space walk forward
 * sequence by sequence and step one byte past anything invalid. The backward pass of the trim
 * finds character starts with last_char_start. utf8_prefix_length alone looks only at
 * continuation-byte bits and relies on its input already being valid.
 */
#include "common/utf8.hpp"

#include <fmt/core.h>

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
  // The allowed range of the second byte. The narrowed bounds below reject overlong forms (E0,
  // F0), UTF-16 surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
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
    // Continuation bytes, C0, C1 and F5 and above can never start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, so nothing is read past the end.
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

char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (length == 1) {
    return lead;
  }
  // Keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return c;
}

bool needs_escape(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                    (c >= 0x2066 && c <= 0x2069);
  return control || bidi;
}

// The start of the valid character that ends just before `end`, or `end` when there is none.
std::size_t last_char_start(std::string_view s, std::size_t begin, std::size_t end) {
  // Tries lengths 1 to 4 and never steps before `begin`. A start is accepted only if a valid
  // sequence there ends exactly at `end`.
  for (std::size_t back = 1; back <= 4 && back <= end - begin; ++back) {
    const std::size_t start = end - back;
    if (sequence_length(s, start) == back) {
      return start;
    }
  }
  return end;
}

}  // namespace

std::string escape_for_log(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const char32_t c = decode(bytes, i, length);
    if (c == '\\') {
      out += "\\\\";
    } else if (needs_escape(c)) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(text, begin);
    if (length == 0 || !is_unicode_white_space(decode(text, begin, length))) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_char_start(text, begin, end);
    if (start == end || !is_unicode_white_space(decode(text, start, end - start))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes, i);
    // One replacement per invalid byte, resuming at the next byte. A three-byte character cut to
    // its first two bytes at the end therefore yields two replacements.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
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
  // text[max_bytes] is the first byte left out, and if it is a continuation byte, its character
  // straddles the limit. For 61 C3 A9 with max_bytes 2, text[2] is A9, so end falls back to 1.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end;
}

}  // namespace orrery
