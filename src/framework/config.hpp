#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orrery::framework {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool visible = true;
  bool center = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool allow_downgrades = true;
  std::string windows_install_mode;
  // Built for a package manager, which brings the updates: the updater fetches nothing.
  bool package_managed = false;
};

// The fixed description of the application, built into the executable.
struct AppConfig {
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  // No page is served with a Content-Security-Policy header when this is empty.
  std::string content_security_policy;
  // The external runtime binary shipped beside the executable.
  std::vector<std::string> external_binaries;
  // The asset-table key of the PNG that every window shows as its icon. The table is compiled into
  // the executable, so any copy of it, installed or not, has the icon.
  std::string icon_asset;
};

}  // namespace orrery::framework
