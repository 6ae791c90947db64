#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "framework/app.hpp"

namespace orrery::preferences {

// Brings the preferences window forward (announcing `tab` to the pages) or opens it. Main
// thread only.
Result<void> open_preferences_window(const framework::AppHandle& app,
                                     const std::optional<std::string>& tab);

}  // namespace orrery::preferences
