#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "knobs.hpp"

namespace standin {

// Appends a line to the record file of ORRERY_STANDIN_RECORD, when set.
void record(const Knobs& knobs, const std::string& line);

// The runtime's HTTP interface: health, token-checked shutdown and the pages.
void install_routes(httplib::Server& server, const Knobs& knobs, const std::string& token,
                    const std::optional<std::filesystem::path>& dist,
                    std::function<void()> request_stop);

}  // namespace standin
