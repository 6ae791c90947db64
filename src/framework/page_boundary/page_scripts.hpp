#pragma once

// Private to the framework: the scripts the shell puts into every document of every frame.

#include <string>

namespace orrery::framework {

// Runs first in each document's own world. It keeps every document of every frame from opening
// windows of its own, and keeps documents of another origin than the top frame's from the
// engine's native boxes, the clipboard, the window's history and leave-page questions.
std::string window_guard_script();

// The shell's own script in every document, in a world pages cannot reach: it reports the
// document's presses, window requests and refused calls on the channel only that world has, and
// in the top document keeps the focus from being taken by a frame without a press in it.
std::string window_request_script();

// The world of window_request_script and its channel.
inline constexpr const char* guard_world = "orrery-guard";
inline constexpr const char* guard_channel = "__loomGuard";

}  // namespace orrery::framework
