#pragma once

#include <sodium.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrery {

// Zeroes every block before it goes back, so text that passed through it (a token being decoded,
// the decoder's own scratch copies included) does not linger in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// JSON for answers that carry secrets: every string in it, and every string the parser builds on
// the way, is zeroed when freed.
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedString>;

}  // namespace orrery
