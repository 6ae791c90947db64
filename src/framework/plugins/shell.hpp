#pragma once

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// Child processes, and opening links with their default program. Pages may open web and mail
// links only ("shell.open"); native code starts children through ChildProcess directly.
Plugin shell();

}  // namespace orrery::framework::plugins
