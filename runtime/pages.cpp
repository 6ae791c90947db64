/*
 * Locates the built interface folder and produces the main page with the runtime's token embedded
 * as a JSON script element, which the page can read by its id.
 */
#include "pages.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace standin {
namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string token_element(const std::string& token) {
  std::string json = nlohmann::json{{"token", token}}.dump();
  // The token is hex, but keep "</script>" out of the element whatever it holds.
  for (std::size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at)) {
    json.replace(at, 2, "<\\/");
  }
  return "<script type=\"application/json\" id=\"__orrery_loom_token__\">" + json + "</script>";
}

}  // namespace

std::optional<std::filesystem::path> find_ui_dist(const std::optional<std::string>& configured) {
  std::vector<std::filesystem::path> candidates;
  if (configured) {
    candidates.emplace_back(*configured);
  }
  const auto dir = executable_dir();
  candidates.push_back(dir / "dist" / "eval-ui");
  candidates.push_back(dir.parent_path() / "dist" / "eval-ui");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The first candidate holding an index.html wins; file-system errors count as absent, so an
    // unreadable configured folder falls through to the folders beside the executable.
    if (std::filesystem::is_regular_file(candidate / "index.html", ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string main_page(const std::optional<std::filesystem::path>& dist, const std::string& token) {
  std::string page;
  if (dist) {
    std::ifstream in(*dist / "index.html", std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A missing or empty index.html gives the built-in placeholder page, so the token element is
  // always inserted into some page.
  if (page.empty()) {
    page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Loom</title></head>"
        "<body><h1>Loom runtime</h1><p>The interface has not been built yet.</p></body></html>";
  }
  const auto head_end = page.find("</head>");
  // Inserted just before "</head>", or at the very start when the page has none.
  const auto at = head_end == std::string::npos ? 0 : head_end;
  page.insert(at, token_element(token));
  return page;
}

}  // namespace standin
