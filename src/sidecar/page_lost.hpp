#pragma once

#include "framework/app.hpp"

namespace orrery::sidecar {

// The main window whose page keeps taking its web process down shows the failure page, with why,
// instead of loading the runtime's page again and again.
void show_failure_page_when_page_is_lost(const framework::AppHandle& app);

}  // namespace orrery::sidecar
