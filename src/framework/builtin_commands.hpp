#pragma once

// Private to the framework: the commands the framework and its plugins serve themselves.

#include "framework/invoke.hpp"

namespace orrery::framework {

class AppCore;

// Runs `request` when it names a framework command; true when it did (and replied).
bool run_builtin_command(AppCore& core, InvokeRequest& request);

// Event names are plain words: letters, digits and "-/:_".
bool is_valid_event_name(std::string_view name);

}  // namespace orrery::framework
