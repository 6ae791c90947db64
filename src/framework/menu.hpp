#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"

namespace orrery::framework {

// The toolkit's predefined items. Those a platform lacks are left out there.
enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::string website_label;
};

struct MenuItem {
  enum class Kind { Custom, Standard, Separator };
  Kind kind = Kind::Separator;
  std::string id;
  std::string text;
  // "CmdOrCtrl+Shift+R" style; empty for none.
  std::string accelerator;
  StandardItem standard = StandardItem::About;
  std::optional<AboutInfo> about;

  static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
    return {Kind::Custom,           std::move(id),       std::move(text),
            std::move(accelerator), StandardItem::About, std::nullopt};
  }
  static MenuItem predefined(StandardItem item, std::string text = {},
                             std::optional<AboutInfo> about = std::nullopt) {
    return {Kind::Standard, {}, std::move(text), {}, item, std::move(about)};
  }
  static MenuItem separator() { return {}; }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct MenuSpec {
  std::vector<Submenu> submenus;
};

using MenuHandler = std::function<void(const AppHandle& app, std::string_view id)>;

// Sets the application's menu on every window, present and future. Main thread only.
Result<void> set_app_menu(const AppHandle& app, MenuSpec menu);
// The one handler of clicks on custom items, for the whole application.
void on_menu_event(const AppHandle& app, MenuHandler handler);

// "CmdOrCtrl+Shift+R" in the toolkit's accelerator notation ("Ctrl+Shift+R").
std::string toolkit_accelerator(std::string_view accelerator);

}  // namespace orrery::framework
