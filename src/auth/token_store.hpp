#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/secret.hpp"
#include "common/result.hpp"
#include "context/config.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

inline constexpr const char* token_service = build::identifier;
inline constexpr const char* token_account = "github-oauth-token";

// Failure of the account's local storage: the credential store or the identity cache file.
struct AuthStorageError {
  enum class Kind { CredentialStore, IdentityCache };
  Kind kind;
  std::string text;

  static AuthStorageError credential_store(std::string text) {
    return {Kind::CredentialStore, std::move(text)};
  }
  static AuthStorageError identity_cache(std::string text) {
    return {Kind::IdentityCache, std::move(text)};
  }
  std::string display() const;
};

// Storage operations fail with the display form of an AuthStorageError.
inline Failure storage_failure(const AuthStorageError& error) {
  return fail(error.display());
}

// The per-user store of the one GitHub token. Its operations block (an unlock prompt may wait on
// the user), so they are only ever run by the bounded calls below, one at a time, on the
// blocking pool.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // None when no entry exists.
  virtual Result<std::optional<SecretString>> load() = 0;
  virtual Result<void> store(const SecretString& token) = 0;
  // A missing entry counts as success.
  virtual Result<void> remove() = 0;
};

// The desktop's Secret Service through libsecret.
std::shared_ptr<TokenStore> make_secret_service_store();

// Replaces the process's store (tests); the default is the Secret Service.
void set_token_store(std::shared_ptr<TokenStore> store);
std::shared_ptr<TokenStore> token_store();

// How long a caller waits for the store before giving up with "keyring did not answer within
// {n} s" (a CredentialStore error). The store's call itself is left to finish on its own.
inline constexpr std::chrono::seconds default_keyring_time_bound{60};
void set_keyring_time_bound(std::chrono::milliseconds bound);
std::chrono::milliseconds keyring_time_bound();

// The token operations, each awaited within the time bound; the awaiting task holds no thread
// while the store works.
framework::Task<Result<std::optional<SecretString>>> load_github_token();
// A store that the keyring finishes after the caller was told it did not answer calls
// `on_stored_late` (on a pool thread): the token is in the keyring after all.
framework::Task<Result<void>> store_github_token(SecretString token,
                                                 std::function<void()> on_stored_late = {});
framework::Task<Result<void>> delete_github_token();

}  // namespace orrery::auth
