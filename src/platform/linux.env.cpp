/*
 * Wraps the process environment and a few C library calls for the platform layer: reading and
 * removing variables, finding the home and temporary folders, the effective user id and errno
 * messages. It also holds a strict UTF-8 check that rejects text no Unicode decoder would accept.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.hpp"

namespace orrery::platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void unset_env(const char* name) {
  ::unsetenv(name);
}

std::optional<std::string> home_env() {
  auto home = get_env("HOME");
  // A HOME that is set but empty is treated like an unset one, so callers get nullopt in both
  // cases.
  if (home && home->empty()) {
    return std::nullopt;
  }
  return home;
}

// Reads each lead byte's high bits to learn how many continuation bytes follow, builds the code
// point from them, then checks its range; for example C0 80 decodes to 0, which is below 0x80 for
// a two-byte form and is refused as overlong.
bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so it must be below the size; E2 82 with size
    // 2 gives 0 + 2 >= 2 and is refused.
    if (i + extra >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    static constexpr char32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
    if (code < min_for_length[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::filesystem::path temp_dir() {
  // Only an absolute TMPDIR is used; an empty or relative one falls back to /tmp.
  if (const auto dir = get_env("TMPDIR"); dir && !dir->empty() && (*dir)[0] == '/') {
    return *dir;
  }
  return "/tmp";
}

unsigned long user_id() {
  return static_cast<unsigned long>(::geteuid());
}

std::string errno_text() {
  return errno_text(errno);
}

std::string errno_text(int code) {
  return std::strerror(code);
}

}  // namespace orrery::platform
