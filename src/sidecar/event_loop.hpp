#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/app.hpp"
#include "framework/child_process.hpp"
#include "framework/tasks.hpp"
#include "sidecar/boot.hpp"
#include "sidecar/end_notice.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// Reads one child's events: hands the announced port to the boot, captures the token, keeps
// the error-output tail, and after the child's end decides between an expected stop, a failed
// start and a crash (restarted up to the limit). Raises `end` once the end is recorded, or once
// the task ends without it.
framework::Task<void> sidecar_event_loop(framework::AppHandle app,
                                         std::unique_ptr<framework::ChildEvents> events,
                                         SharedSidecarState state, std::uint32_t pid,
                                         std::shared_ptr<PortChannel> port_channel,
                                         std::shared_ptr<EndNotice> end);

// Boots again after a crash, unless the strikes were reset (a manual restart) since the crash
// that planned it, which `generation` tells.
framework::Task<void> auto_restart_sidecar(framework::AppHandle app, SharedSidecarState state,
                                           std::uint64_t generation);

Result<void> emit_server_crashed(const framework::AppHandle& app, std::string_view message);

}  // namespace orrery::sidecar
