/*
 * Keeps the GitHub token in the desktop's Secret Service through libsecret's synchronous calls,
 * under one schema whose service and account attributes pick out the single entry.
 * SecretServiceStore turns every GError into a CredentialStore failure. The process-wide store is
 * created on first request unless one was set, and a mutex guards only the shared pointer, not the
 * store's calls.
 */
#include "auth/token_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace orrery::auth {
namespace {

// The schema keeps a pointer into the static name string, which therefore lives as long as the
// schema; both are built once. DONT_MATCH_NAME makes lookups match on the two attributes alone.
const SecretSchema* token_schema() {
  static const std::string name = std::string(build::identifier) + ".Credential";
  static const SecretSchema schema = {name.c_str(),
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, returning its message or "unknown" when there is
// none.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

class SecretServiceStore final : public TokenStore {
 public:
  Result<std::optional<SecretString>> load() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                                token_service, "account", token_account, nullptr);
    if (error != nullptr) {
      secret_password_free(secret);
      return storage_failure(AuthStorageError::credential_store(take_error(error)));
    }
    // No error and no secret means no entry exists: an empty optional, not a failure.
    if (secret == nullptr) {
      return std::optional<SecretString>();
    }
    // The token is copied into a SecretString before the library's copy is freed.
    std::optional<SecretString> token(SecretString{secret});
    // Zeroes the store's own copy before freeing it.
    secret_password_free(secret);
    return token;
  }

  // The same service and account attributes as load and remove, so all three reach one entry.
  Result<void> store(const SecretString& token) override {
    GError* error = nullptr;
    secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "Zezud Loom GitHub token",
                               token.c_str(), nullptr, &error, "service", token_service, "account",
                               token_account, nullptr);
    if (error != nullptr) {
      return storage_failure(AuthStorageError::credential_store(take_error(error)));
    }
    return {};
  }

  Result<void> remove() override {
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "service", token_service, "account",
                               token_account, nullptr);
    if (error != nullptr) {
      return storage_failure(AuthStorageError::credential_store(take_error(error)));
    }
    return {};
  }
};

// Held only to swap or read the pointer; the store's blocking operations run outside it.
std::mutex store_mutex;
std::shared_ptr<TokenStore> current_store;

}  // namespace

std::string AuthStorageError::display() const {
  return (kind == Kind::CredentialStore ? "keyring backend error: " : "identity cache error: ") +
         text;
}

std::shared_ptr<TokenStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

void set_token_store(std::shared_ptr<TokenStore> store) {
  const std::lock_guard lock(store_mutex);
  current_store = std::move(store);
}

// Callers get their own shared_ptr, so a store replaced by set_token_store lives until the last
// caller holding it drops it.
std::shared_ptr<TokenStore> token_store() {
  const std::lock_guard lock(store_mutex);
  if (!current_store) {
    current_store = make_secret_service_store();
  }
  return current_store;
}

}  // namespace orrery::auth
