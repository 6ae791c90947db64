#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "auth/endpoints.hpp"
#include "common/result.hpp"
#include "context/config.hpp"
#include "framework/tasks.hpp"

namespace orrery::auth {

// Asks GitHub who the stored token belongs to and refreshes the identity cache; null without a
// token.
framework::Task<Result<nlohmann::ordered_json>> refresh_user_identity(Endpoints endpoints = {});

// The cached identity, or null.
Result<nlohmann::ordered_json> get_signed_in_user();

// {signedIn, login, avatarUrl, tier}; every failure reads as signed out or tier "free".
nlohmann::ordered_json account_get_user_summary();

// ORRERY_PLATFORM_URL trimmed of blanks and trailing slashes, else the build's platform address.
std::string account_get_platform_url(const std::string& built_in = build::platform_base_url);

}  // namespace orrery::auth
