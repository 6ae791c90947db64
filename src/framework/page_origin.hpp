#pragma once

// Private to the framework: which origin an address belongs to, and which origins hold grants in
// a window now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::framework {

class AppCore;

// "scheme://host[:port]" of `url` as pages see their own origin: scheme and host lower case, the
// port kept unless it is the scheme's default. Empty for an address without a host, with user
// information, with a port the engine would not write, or with control characters. Host names
// are compared as written: other spellings of a loopback address are other origins.
std::string url_origin(std::string_view url);

// Whether `url` belongs to one of `origins` (each as url_origin gives it).
bool origin_granted(const std::vector<std::string>& origins, std::string_view url);

// The origins of the grant tables ("scheme://host", any port) bound to what this run trusts: the
// app's own origin as it is, every other one on `remote_port` only, and none without it.
std::vector<std::string> origins_on_port(const std::vector<std::string>& origins,
                                         std::optional<std::uint16_t> remote_port);

// "scheme://host" of an origin: the form the engine's script address lists take.
std::string without_port(std::string_view origin);

// The origins whose pages hold grants in window `label` now; main thread.
std::vector<std::string> granted_origins_now(const AppCore& core, std::string_view label);

// Where the page at `url` is now: one of an origin of the grant tables (`origins`, as for
// origins_on_port) left behind on another port by a move is the root of that origin on
// `remote_port`; any other address is where it was.
std::string address_after_move(const std::vector<std::string>& origins,
                               std::optional<std::uint16_t> remote_port, const std::string& url);

// Whether a page at `url` holds grants in window `label` now; main thread.
bool page_granted(const AppCore& core, std::string_view label, std::string_view url);

}  // namespace orrery::framework
