#pragma once

// Private to the Linux platform layer: the text files of /proc and the numbers in them.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::platform {

// The whole file, or what could be read of it. Plain reads: a /proc file of a process that ends
// meanwhile fails with ESRCH, which the stream library would turn into an exception.
std::string read_proc_text(const std::filesystem::path& path);

// A whole number in `base` with nothing before or after it.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace orrery::platform
