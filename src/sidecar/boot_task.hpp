#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// "&", "<", ">" and the double quote as entities, in that order.
std::string escape_html(std::string_view text);

// Every byte except ASCII letters, digits and &,-./:;=?_~ as "%XX".
std::string percent_encode(std::string_view text);

// The data URL of the page that tells why the runtime did not start.
std::string failure_page_url(std::string_view error, const std::deque<std::string>& stderr_lines,
                             const std::filesystem::path& log_path);

// The first boot at start-up: the runtime's page, the lifecycle window, or the failure page.
framework::Task<void> sidecar_boot_task(framework::AppHandle app, SharedSidecarState state);

}  // namespace orrery::sidecar
