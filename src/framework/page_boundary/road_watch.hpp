#pragma once

// Private to the framework: what a road's signal handlers need to know of their window.

#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace orrery::framework {

class AppCore;

struct RoadWatch {
  std::weak_ptr<AppCore> core;
  std::string label;

  // Logs a refusal of `road` to `who` in this window (see log_refusal), keyed by `source`.
  void refuse(std::string_view source, std::string_view road, std::string_view who) const;
};

// A watch of window `label` that `object` owns under `key`; its signals only borrow it.
RoadWatch* watch_roads(AppCore& core, GObject* object, const char* key, const std::string& label);

}  // namespace orrery::framework
