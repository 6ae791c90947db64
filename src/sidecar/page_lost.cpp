#include "sidecar/page_lost.hpp"

#include <deque>
#include <memory>

#include "framework/web_process_recovery.hpp"
#include "framework/window.hpp"
#include "logging.hpp"
#include "sidecar/boot_task.hpp"

namespace orrery::sidecar {

void show_failure_page_when_page_is_lost(const framework::AppHandle& app) {
  // The record lives in the application: it holds it weakly.
  std::weak_ptr<framework::AppCore> weak = app.core();
  app.manage(std::make_shared<framework::WebProcessGiveUp>(
      framework::WebProcessGiveUp{[weak](const std::string& label, const std::string& why) {
        const auto core = weak.lock();
        if (!core || label != "main") {
          return;
        }
        const framework::AppHandle handle(core);
        if (const auto main = handle.get_window("main")) {
          // The runtime's output says nothing about the page's end.
          (void)main->navigate(failure_page_url(why, {}, logging::log_dir() / "orrery.log"));
          (void)main->show();
        }
      }}));
}

}  // namespace orrery::sidecar
