#pragma once

// Reloading a window the way its user asks for it (View › Reload).

#include <string_view>

#include "common/result.hpp"

namespace orrery::framework {

class AppHandle;

// Loads again, as the shell's own navigation, the last page of its own that window `label`'s top
// frame showed (a page of its origins or the shell's own load, such as the failure page), never
// a blank or error page a page sent it to; a page of the runtime whose port moved since, the
// runtime's address now. Main thread.
Result<void> reload_window(const AppHandle& app, std::string_view label);

}  // namespace orrery::framework
