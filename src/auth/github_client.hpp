#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "auth/endpoints.hpp"
#include "auth/identity.hpp"
#include "auth/secret.hpp"
#include "common/result.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

inline constexpr std::chrono::seconds github_user_timeout{10};

// GET /user with the token. Errors are the display forms "network: {}",
// "unauthorized (401)", "http {status}: {body}" and "parse: {}"; `cached_at` is now.
framework::Task<Result<UserIdentity>> fetch_github_user(SecretString token,
                                                        Endpoints endpoints = {});

}  // namespace orrery::auth
