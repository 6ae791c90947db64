#pragma once

// Decoding of GitHub's device-flow answers. Both may carry a secret (the device code, the access
// token): they are parsed into buffers that are zeroed when freed.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/device_flow.hpp"
#include "auth/secret.hpp"
#include "common/result.hpp"

namespace orrery::auth {

struct DeviceCodeResponse {
  SecretString device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;
};

// The answer to the device-code request; every member required.
Result<DeviceCodeResponse> decode_device_code(std::string_view body);

// The answer to a token poll; `access_token`, `error` and `interval` optional.
Result<PollResponse> decode_poll(std::string_view body);

}  // namespace orrery::auth
