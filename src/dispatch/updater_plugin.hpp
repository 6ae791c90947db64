#pragma once

#include "framework/invoke.hpp"

namespace orrery {

// The updater plugin's page commands, on the same code as the shell's update commands:
// "updater.check" answers null or {"version", "currentVersion", "body"}; "updater.download" and
// "updater.download_and_install" fetch, verify and install the package (the installed files are
// swapped at once, so there is no separate install step), with "updater://progress" events;
// "updater.install" answers null once a package is installed in this run.
bool serve_updater_plugin_command(framework::InvokeRequest& request);

}  // namespace orrery
