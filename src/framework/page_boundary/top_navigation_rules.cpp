#include "framework/page_boundary/top_navigation_rules.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace orrery::framework {
namespace {

// The engine's URL filters are regular expressions: every character that means something there
// is escaped.
std::string escape_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

bool has_port(std::string_view origin) {
  const auto host = origin.substr(origin.find("://") + 3);
  const auto colon = host.rfind(':');
  return colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos;
}

}  // namespace

std::string top_navigation_rules(const std::vector<std::string>& allowed) {
  auto rules = nlohmann::ordered_json::array();
  rules.push_back({{"trigger",
                    {{"url-filter", "^https?://"},
                     {"resource-type", {"document"}},
                     {"load-context", {"top-frame"}}}},
                   {"action", {{"type", "block"}}}});
  for (const auto& origin : allowed) {
    if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
      continue;
    }
    // The address goes on with a path, a query or a fragment, never with more of the host.
    const auto filter =
        "^" + escape_pattern(origin) + (has_port(origin) ? "" : "(:[0-9]+)?") + "[/?#]";
    rules.push_back(
        {{"trigger", {{"url-filter", filter}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  // Hyperlink auditing: a link's ping would tell any address of every click, from any page.
  rules.push_back({{"trigger", {{"url-filter", ".*"}, {"resource-type", {"ping"}}}},
                   {"action", {{"type", "block"}}}});
  return rules.dump();
}

}  // namespace orrery::framework
