/*
 * Opens the preferences window, or brings forward the one already labelled "preferences"; both
 * paths use that label, so there is at most one such window.
 */
#include "preferences/preferences_window.hpp"

#include "framework/app_scheme.hpp"

namespace orrery::preferences {

Result<void> open_preferences_window(const framework::AppHandle& app,
                                     const std::optional<std::string>& tab) {
  if (const auto window = app.get_window("preferences")) {
    (void)window->unminimize();
    (void)window->show();
    // Failures to unminimize or show are ignored; only a failed focus is reported.
    if (auto focused = window->set_focus(); !focused) {
      return fail("set_focus(preferences): " + focused.error());
    }
    // An open window learns the tab by event, even an empty one.
    if (tab) {
      app.emit("preferences-select-tab", *tab);
    }
    return {};
  }
  // For example, tab "general" gives preferences.html?tab=general, while an empty tab gives the
  // plain page.
  const std::string page =
      tab && !tab->empty() ? "preferences.html?tab=" + *tab : std::string("preferences.html");
  auto created = app.create_window(framework::WindowConfig{
      .label = "preferences",
      .title = "Zezud Loom \u2014 Preferences",
      .url = framework::app_url(page),
      .width = 720,
      .height = 540,
      .min_width = std::nullopt,
      .min_height = std::nullopt,
      .visible = true,
      .center = true,
  });
  if (!created) {
    return fail("WindowBuilder(preferences): " + created.error());
  }
  return {};
}

}  // namespace orrery::preferences
