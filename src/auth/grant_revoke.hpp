#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/endpoints.hpp"
#include "auth/secret.hpp"
#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

inline constexpr std::chrono::seconds revoke_timeout{5};

struct Revoked {};
struct AlreadyInvalid {};
struct RevokeFailed {
  std::string text;
};
using RevokeOutcome = std::variant<Revoked, AlreadyInvalid, RevokeFailed>;

// DELETE /api/v1/auth/github/grant at the platform; best effort, never an error.
framework::Task<RevokeOutcome> revoke_github_grant(SecretString token, Endpoints endpoints = {});

// Revokes the platform's grant (best effort), then removes the token, the identity cache and the
// quota cache. Answers null.
framework::Task<Result<nlohmann::ordered_json>> sign_out(Endpoints endpoints = {});

}  // namespace orrery::auth
