#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "knobs.hpp"

namespace standin {

// The runtime's HTTP interface: health, token-checked shutdown and the pages.
void install_routes(httplib::Server& server, const Knobs& knobs, const std::string& token,
                    const std::optional<std::filesystem::path>& dist,
                    std::function<void()> request_stop);

}  // namespace standin
