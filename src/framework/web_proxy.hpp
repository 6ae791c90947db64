#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::framework {

// What the web engine is told about proxies. Left alone, it reads the proxy environment itself
// and would send requests for the runtime on loopback through the user's proxy too.
struct WebProxySettings {
  // The user asked for no proxy anywhere (no_proxy "*").
  bool direct = false;
  // all_proxy, for schemes without a proxy of their own.
  std::optional<std::string> default_proxy;
  // http_proxy and https_proxy.
  std::vector<std::pair<std::string, std::string>> by_scheme;
  // Loopback always, then the user's no_proxy entries.
  std::vector<std::string> ignore_hosts;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Nothing when the environment names no proxy: the engine's own default then stands. Each
// variable is read in lower case first, then upper case; an empty value counts as unset. A proxy
// given without a scheme is taken as an HTTP proxy.
std::optional<WebProxySettings> web_proxy_from_env(const EnvLookup& env);

// Hands web_proxy_from_env of this process's environment to the shared web engine context.
// Main thread, before the first page loads; later calls do nothing.
void apply_web_proxy();

}  // namespace orrery::framework
