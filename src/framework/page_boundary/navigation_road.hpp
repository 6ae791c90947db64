#pragma once

// Private to the framework: which road a navigation takes through the page guard, judged by its
// address alone, since the engine does not say which frame it is for.

#include <string_view>

namespace orrery::framework {

enum class NavigationRoad {
  // http and https: the top frame is held to its origins by the engine's content rules and by
  // the check of each top-level response.
  web,
  // mailto: handed to the system opener on a press, never shown.
  mail,
  // The app scheme, data: and blob:: documents with a response, which the top frame shows only
  // when the response check finds them ours.
  checked_at_response,
  // about:srcdoc: the document of a frame with a srcdoc; shown in the top frame, it is caught as
  // it commits.
  frame_document,
  // Every other address (other about: pages, unknown schemes, view-source:, deep links, file:):
  // no page of any frame goes there; only the shell's own load does.
  shell_only,
};

NavigationRoad navigation_road(std::string_view url);

}  // namespace orrery::framework
