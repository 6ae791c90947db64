#pragma once

// Private to the framework: puts a window's top-navigation rules (top_navigation_rules.hpp) into
// its web view, and replaces them when the window's origins change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace orrery::framework {

class TopNavigationFilter {
 public:
  // `view` must outlive the filter (the page guard keeps it as the view's own data).
  explicit TopNavigationFilter(WebKitWebView* view);
  ~TopNavigationFilter();
  TopNavigationFilter(const TopNavigationFilter&) = delete;
  TopNavigationFilter& operator=(const TopNavigationFilter&) = delete;

  // True when the view's rules are those of `allowed`. Otherwise starts making them and returns
  // false; `ready` then runs once they are in place, or once they could not be made (the guard's
  // check of each top-level response still holds then). `ready` never runs after the filter is
  // gone.
  bool require(const std::vector<std::string>& allowed, std::function<void()> ready);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Removes the files the engine made of this run's rules; for the end of the program, when no view
// is left.
void remove_page_rules();

}  // namespace orrery::framework
