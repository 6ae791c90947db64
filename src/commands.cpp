#include "commands.hpp"

#include <filesystem>

#include "context/build_settings.hpp"
#include "context/config.hpp"
#include "logging.hpp"
#include "platform/opener.hpp"
#include "preferences/updater_facility.hpp"

namespace orrery::commands {

using json = nlohmann::json;

json quit(const framework::AppHandle& app) {
  app.request_exit(0);
  return nullptr;
}

nlohmann::ordered_json get_app_metadata() {
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  metadata["version"] = context::build_settings().version;
  // Neither is stamped into the build: the About section shows them empty.
  metadata["build"] = "";
  metadata["commit"] = "";
  // Pages show this where they would offer updates.
  if (context::build_settings().packaged) {
    metadata["updateNotice"] = preferences::package_manager_notice;
  }
  return metadata;
}

Result<json> open_external_url(const std::string& url) {
  if (!(url.size() > 7 && url.starts_with("https://"))) {
    return fail("refused non-https URL: " + url);
  }
  const auto system = platform::launch_url_handler(url);
  if (system) {
    return json(nullptr);
  }
  const auto fallback = platform::open_with_default_program(url);
  if (fallback) {
    return json(nullptr);
  }
  return fail(fmt::format("could not open {}: system open failed: {}; shell open failed: {}", url,
                          system.error(), fallback.error()));
}

Result<json> open_logs_folder() {
  const auto dir = logging::log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    logging::warn(logging::target::commands, "could not create log dir {}: {}", dir.string(),
                  ec.message());
  }
  if (auto opened = platform::open_with_default_program(dir.string()); !opened) {
    logging::error(logging::target::commands, "failed to open log dir {}: {}", dir.string(),
                   opened.error());
    // The page says so too, rather than leaving the user waiting for a window.
    return fail(fmt::format("failed to open log dir {}: {}", dir.string(), opened.error()));
  }
  return json(nullptr);
}

json get_server_port(const SharedSidecarState& state) {
  const auto port = state->with([](const SidecarState& s) { return s.port; });
  return port ? json(*port) : json(nullptr);
}

json get_loom_token(const SharedSidecarState& state) {
  // Pages send it to the runtime the window shows: only when that is the child it came from.
  auto token = state->with([](const SidecarState& s) {
    return s.port && s.port == s.child_port ? s.token : std::nullopt;
  });
  return token ? json(std::move(*token)) : json(nullptr);
}

}  // namespace orrery::commands
