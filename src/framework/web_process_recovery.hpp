#pragma once

// A window whose web process ends (killed for memory, crashed) loads its page again in a new one.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

class wxWebView;

namespace orrery::framework {

class AppCore;

// The ends of one window's web process, to tell a page that keeps taking its process down from a
// process killed once.
class WebProcessEnds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t limit = 3;
  static constexpr std::chrono::seconds span{60};

  // Notes an end at `now`; true when it is the `limit`-th within `span`, when loading the page
  // once more would only end the same way.
  bool note(Clock::time_point now);

 private:
  std::deque<Clock::time_point> m_ends;
};

// What the application shows in a window whose page took its web process down too often (the main
// window's failure page); without one the window is left as it is. Managed as a record of the
// application (AppHandle::manage). Main thread.
struct WebProcessGiveUp {
  std::function<void(const std::string& label, const std::string& why)> show;
};

// Watches the view's web process: when it ends, the window loads its own last page again (see
// reload_own_page), and gives it up after `WebProcessEnds::limit` ends in a short time.
void attach_web_process_recovery(AppCore& core, wxWebView& webview, const std::string& label);

}  // namespace orrery::framework
