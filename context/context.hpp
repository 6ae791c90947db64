#pragma once

#include "framework/config.hpp"

namespace orrery::context {

// The application context compiled into the executable.
struct AppContext {
  framework::AppConfig config;
};

// Builds the context; may throw on a programming error in the generated data.
AppContext build_context();

// The configured "main" window.
framework::WindowConfig main_window_config();

}  // namespace orrery::context
