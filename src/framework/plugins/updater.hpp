#pragma once

#include <functional>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// The updater's page commands: "updater.check", "updater.download",
// "updater.download_and_install" and "updater.install". The application serves them with its
// own verified update code, so there is one download-and-install path.
Plugin updater(std::function<bool(InvokeRequest&)> commands);

}  // namespace orrery::framework::plugins
