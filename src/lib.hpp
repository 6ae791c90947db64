#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "sidecar/sidecar_state.hpp"

namespace orrery {

// Assembles the application and runs its event loop; the process ends inside it.
[[noreturn]] void run();

// Whatever hangs once an exit is asked for, the process ends within the runtime stop's own
// bound and a margin, after the runtime's last-chance kill.
void bound_exit(SharedSidecarState state);

// The platform plugins in the order they are initialised.
std::vector<framework::Plugin> app_plugins();

// A second start of the program handed over its command line (program path first).
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Runs once on the main thread when the event loop is ready.
Result<void> setup_app(const framework::AppHandle& app, SharedSidecarState state);

// Every run event of the event loop, on the main thread.
void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event);

}  // namespace orrery
