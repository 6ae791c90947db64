/*
 * Resolves a window label to its native frame, refusing first any caller off the main thread and
 * then any label the core does not know.
 */
#include "framework/frame_lookup.hpp"

#include <thread>

#include "framework/app_core.hpp"

namespace orrery::framework {

Result<WebViewFrame*> lookup_frame(const std::shared_ptr<AppCore>& core, std::string_view label) {
  if (std::this_thread::get_id() != core->main_thread) {
    return fail("window operations run on the main thread");
  }
  WebViewFrame* frame = core->find_window(label);
  if (frame == nullptr) {
    return fail("window not found");
  }
  return frame;
}

}  // namespace orrery::framework
