#pragma once

#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "process_discovery/instance.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery::sidecar {

// The runtime port, or an error text.
using BootOutcome = Result<std::uint16_t>;

// The boot's error text when the lifecycle window now asks the user and nothing was started.
inline constexpr std::string_view lifecycle_modal_pending = "lifecycle-modal-pending";
// The error of a boot that found the application exiting and spawned nothing.
inline constexpr std::string_view exit_in_progress = "the application is exiting";

inline constexpr std::string_view sidecar_name = "orrery-server";
inline constexpr std::string_view lifecycle_label = "lifecycle";

// The standing choice of `loom.lifecycleDefault`, as a managed record so that the boot does not
// depend on where settings live. Without one the choice is "ask".
struct LifecycleDefaultSource {
  std::function<framework::Task<std::string>()> read;
};

// The running instance the lifecycle window is about.
Guarded<std::optional<process_discovery::DetectedInstance>>& lifecycle_detection();

// In the order pid, port, startedAt, source, cmdline.
nlohmann::ordered_json serialize_detected_instance(
    const process_discovery::DetectedInstance& instance);
Result<void> emit_lifecycle_detected(const framework::AppHandle& app,
                                     const process_discovery::DetectedInstance& instance);

// Points the main window at the runtime on `port`, then shows and focuses it. Any thread.
framework::Task<Result<void>> navigate_main_to_port(framework::AppHandle app, std::uint16_t port);

// The one-port hand-over from the output reader to the waiting boot: a port, or nothing when
// the child ended first.
using PortChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<std::uint16_t>)>;

// Gives the main window a runtime: an adopted port, a running instance chosen by the standing
// choice, the lifecycle window (lifecycle_modal_pending), or a runtime of its own. Boots never
// overlap: a second one waits for the first to end.
framework::Task<BootOutcome> boot_sidecar(framework::AppHandle app, SharedSidecarState state);

}  // namespace orrery::sidecar
