#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::quota {

// How the quota code reaches the stored GitHub token, without knowing the store.
struct TokenAccess {
  // The token; nothing when none is stored; the store's error text when it fails (a store that
  // does not answer in time fails too).
  std::function<framework::Task<Result<std::optional<std::string>>>()> load;
  // Removes the stored token after the platform refused it; a failure is the caller's to ignore.
  std::function<framework::Task<void>()> remove;
};

// Overwrites the bytes of a string that held a secret.
void wipe(std::string& secret) noexcept;

// A secret text that is wiped before its memory is released, whichever way the holder ends.
class SecretText {
 public:
  // Copies rather than moves: a moved-from short string keeps its bytes in place.
  explicit SecretText(const std::string& text) : m_text(text) {}
  SecretText(SecretText&& other) noexcept : m_text(other.m_text) { wipe(other.m_text); }
  ~SecretText() { wipe(m_text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText& operator=(SecretText&&) = delete;

  const std::string& get() const { return m_text; }

 private:
  std::string m_text;
};

// The outcome of reading the token: the token, or nothing, or the store's error.
struct LoadedToken {
  std::optional<std::string> error;
  std::optional<SecretText> token;
};
framework::Task<LoadedToken> load_token(TokenAccess tokens);

// Removes the stored token when the access can; failures are ignored.
framework::Task<void> remove_token(TokenAccess tokens);

}  // namespace orrery::quota
