#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace standin {

// The folder of the built pages: ORRERY_UI_DIST, else dist/eval-ui beside the executable or in
// the folder above it (the source tree when run from the build folder).
std::optional<std::filesystem::path> find_ui_dist(const std::optional<std::string>& configured);

// The main page with the token element that lets it call the runtime.
std::string main_page(const std::optional<std::filesystem::path>& dist, const std::string& token);

}  // namespace standin
