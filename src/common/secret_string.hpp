#pragma once

#include <sodium.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orrery {

// A secret text in a buffer of its own that is zeroed before it is freed. It never grows, so no
// stale copy is left behind by a reallocation.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text)
      : m_data(std::make_unique<char[]>(text.size() + 1)), m_size(text.size()) {
    std::char_traits<char>::copy(m_data.get(), text.data(), text.size());
    m_data[m_size] = '\0';
  }
  ~SecretString() { wipe(); }

  // The parts one after another, written straight into the secret's own buffer.
  static SecretString concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) {
      size += part.size();
    }
    SecretString out;
    out.m_data = std::make_unique<char[]>(size + 1);
    out.m_size = size;
    std::size_t at = 0;
    for (const auto part : parts) {
      std::char_traits<char>::copy(out.m_data.get() + at, part.data(), part.size());
      at += part.size();
    }
    out.m_data[size] = '\0';
    return out;
  }
  SecretString(SecretString&& other) noexcept
      : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      m_data = std::move(other.m_data);
      m_size = std::exchange(other.m_size, 0);
    }
    return *this;
  }
  SecretString(const SecretString& other) : SecretString(other.view()) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      *this = SecretString(other.view());
    }
    return *this;
  }

  std::string_view view() const { return m_data ? std::string_view(m_data.get(), m_size) : ""; }
  const char* c_str() const { return m_data ? m_data.get() : ""; }
  bool empty() const { return m_size == 0; }

  // Zeroes and frees the buffer now.
  void wipe() noexcept {
    if (m_data) {
      sodium_memzero(m_data.get(), m_size + 1);
      m_data.reset();
    }
    m_size = 0;
  }

 private:
  std::unique_ptr<char[]> m_data;
  std::size_t m_size = 0;
};

// Zeroes a plain string that held a secret (a header built from a token) before it goes.
inline void wipe_string(std::string& text) noexcept {
  if (!text.empty()) {
    sodium_memzero(text.data(), text.size());
  }
  text.clear();
}

}  // namespace orrery
