#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// Closes the lifecycle window if it is open and forgets the instance it was about.
framework::Task<void> close_lifecycle_modal(framework::AppHandle app);

// The lifecycle window's three answers.
framework::Task<Result<nlohmann::json>> lifecycle_use_existing(framework::AppHandle app,
                                                               SharedSidecarState state,
                                                               std::uint16_t port);
framework::Task<Result<nlohmann::json>> lifecycle_stop_existing(framework::AppHandle app,
                                                                std::uint32_t pid);
framework::Task<Result<nlohmann::json>> lifecycle_run_alongside(framework::AppHandle app);

// The instances window and the restarts.
// Entries keep their members in order: pid, port, source, source_short, started_at, is_self.
framework::Task<Result<nlohmann::ordered_json>> list_loom_instances(SharedSidecarState state);
framework::Task<Result<nlohmann::json>> switch_to_loom_instance(framework::AppHandle app,
                                                                std::uint16_t port);
framework::Task<Result<nlohmann::json>> stop_loom_instance(std::uint32_t pid);
framework::Task<Result<std::uint16_t>> restart_sidecar_and_reload(framework::AppHandle app);
framework::Task<void> manual_restart_task(framework::AppHandle app);
framework::Task<Result<nlohmann::json>> restart_app(framework::AppHandle app);

}  // namespace orrery::sidecar
