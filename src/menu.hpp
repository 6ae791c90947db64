#pragma once

#include <string_view>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"

namespace orrery {

// The application menu's items, About box included.
framework::MenuSpec app_menu_spec();

// Builds the application menu, sets it and registers its handler. Main thread only.
Result<void> build_app_menu(const framework::AppHandle& app);

// A click on a custom item, on the main thread.
void handle_menu_event(const framework::AppHandle& app, std::string_view id);

// Passes an item on to the page of the main window as "menu-action".
void emit_menu_action(const framework::AppHandle& app, std::string_view id);

}  // namespace orrery
