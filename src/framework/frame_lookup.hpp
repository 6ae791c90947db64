#pragma once

// Private to the framework: a window's native frame by label, on the main thread only.

#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace orrery::framework {

class AppCore;
class WebViewFrame;

Result<WebViewFrame*> lookup_frame(const std::shared_ptr<AppCore>& core, std::string_view label);

}  // namespace orrery::framework
