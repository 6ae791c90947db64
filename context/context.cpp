/*
 * Assembles the configuration compiled into the application: identity and package data, one main
 * window, the "orrery" deep-link scheme, and updater settings taken from the build settings. It
 * also names one external binary and the icon asset. build_settings supplies the version, the
 * updater endpoint and key, and the packaged flag.
 */
#include "context/context.hpp"

#include "context/build_settings.hpp"
#include "context/config.hpp"

namespace orrery::context {

framework::WindowConfig main_window_config() {
  // The window opens on about:blank, so any real page has to be loaded by navigating it
  // afterwards.
  return framework::WindowConfig{
      .label = "main",
      .title = build::product_name,
      .url = "about:blank",
      .width = 1280,
      .height = 800,
      .min_width = 900,
      .min_height = 600,
      .visible = true,
      .center = true,
  };
}

AppContext build_context() {
  AppContext context;
  auto& config = context.config;
  config.identifier = build::identifier;
  config.package = framework::PackageInfo{
      .product_name = build::product_name,
      .version = build_settings().version,
      .description = "Orrery desktop shell — native wrapper around the loom runtime",
      .package_name = "orrery-desktop",
  };
  // Exactly one window, so callers can take windows.front() as the main one.
  config.windows = {main_window_config()};
  config.deep_link_schemes = {"orrery"};
  // The endpoint list always holds exactly one entry: the build setting as it stands.
  config.updater = framework::UpdaterConfig{
      .endpoints = {build_settings().updater_endpoint},
      .pubkey = build_settings().updater_pubkey,
      .allow_downgrades = true,
      .windows_install_mode = "passive",
      .package_managed = build_settings().packaged,
  };
  config.external_binaries = {"binaries/orrery-server"};
  config.icon_asset = "/favicon.png";
  return context;
}

}  // namespace orrery::context
