/*
 * Builds per-window watches that signal handlers borrow to log refusals; the watched GObject owns
 * and frees each one.
 */
#include "framework/page_boundary/road_watch.hpp"

#include <fmt/format.h>

#include "framework/app_core.hpp"
#include "framework/page_boundary/refusal_log.hpp"

namespace orrery::framework {

void RoadWatch::refuse(std::string_view source, std::string_view road, std::string_view who) const {
  // After the core is gone, refusals log nothing.
  if (const auto app = core.lock()) {
    log_refusal(*app, fmt::format("{} {}", label, source), road,
                fmt::format("{} in the window {}", who, label));
  }
}

RoadWatch* watch_roads(AppCore& core, GObject* object, const char* key, const std::string& label) {
  auto* watch = new RoadWatch{core.weak_from_this(), label};
  // The object deletes the watch when it is finalized or when this key's data is replaced.
  g_object_set_data_full(object, key, watch,
                         [](gpointer held) { delete static_cast<RoadWatch*>(held); });
  return watch;
}

}  // namespace orrery::framework
