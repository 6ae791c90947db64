#pragma once

// Private to the framework: the web engine's content rules that keep a window's top frame on its
// own origins. The engine applies them in the page's process before a request leaves, to the
// first request and to each redirect, and only to documents of the top frame, so framed pages of
// other origins still load. They also stop every hyperlink-auditing ping, from any frame.

#include <string>
#include <vector>

namespace orrery::framework {

// Rules (the engine's JSON form) that block every http and https document of the top frame
// except those of `allowed` ("scheme://host", any port, or "scheme://host:port"). Origins of
// other schemes are left out: the rules only ever block web addresses. Pings are blocked last,
// after every exception.
std::string top_navigation_rules(const std::vector<std::string>& allowed);

}  // namespace orrery::framework
