/*
 * Builds the web engine's proxy settings from the usual proxy environment variables and installs
 * them once on the engine's default context, keeping loopback addresses off the proxy.
 * web_proxy_from_env reads through the lookup it is given, so it works on any environment.
 * apply_web_proxy feeds it this process's environment and turns the result into the engine's
 * no-proxy or custom mode.
 */
#include "framework/web_proxy.hpp"

#include <mutex>

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

#include "logging.hpp"
#include "platform/env.hpp"

namespace orrery::framework {
namespace {

// Loopback by name, the whole IPv4 loopback range and the IPv6 loopback address.
constexpr std::string_view loopback_hosts[] = {"localhost", "127.0.0.0/8", "::1"};

// An empty lowercase value falls through to the uppercase one: http_proxy="" with
// HTTP_PROXY="proxy:3128" gives "proxy:3128".
std::optional<std::string> either_case(const EnvLookup& env, std::string_view lower,
                                       std::string_view upper) {
  for (const auto name : {lower, upper}) {
    if (auto value = env(name); value && !value->empty()) {
      return value;
    }
  }
  return std::nullopt;
}

std::string with_scheme(std::string proxy) {
  if (proxy.find("://") == std::string::npos) {
    proxy.insert(0, "http://");
  }
  return proxy;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return {};
  }
  // The end search cannot fail here, since start already found a non-blank character.
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

}  // namespace

std::optional<WebProxySettings> web_proxy_from_env(const EnvLookup& env) {
  WebProxySettings settings;
  if (auto all = either_case(env, "all_proxy", "ALL_PROXY")) {
    settings.default_proxy = with_scheme(std::move(*all));
  }
  if (auto http = either_case(env, "http_proxy", "HTTP_PROXY")) {
    settings.by_scheme.emplace_back("http", with_scheme(std::move(*http)));
  }
  if (auto https = either_case(env, "https_proxy", "HTTPS_PROXY")) {
    settings.by_scheme.emplace_back("https", with_scheme(std::move(*https)));
  }
  if (!settings.default_proxy && settings.by_scheme.empty()) {
    return std::nullopt;
  }
  // Loopback is listed first, and whenever any proxy is set, whatever no_proxy says.
  settings.ignore_hosts.assign(std::begin(loopback_hosts), std::end(loopback_hosts));
  const auto user = either_case(env, "no_proxy", "NO_PROXY").value_or("");
  std::string_view rest(user);
  // Example: no_proxy " example.org, ,*" adds "example.org", skips the blank entry and sets
  // direct; with no comma left, the rest is consumed and the loop ends.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto entry = trim(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (entry == "*") {
      settings.direct = true;
    } else if (!entry.empty()) {
      settings.ignore_hosts.emplace_back(entry);
    }
  }
  return settings;
}

void apply_web_proxy() {
#ifdef __WXGTK__
  // Later calls do nothing, also when the first call found no proxy.
  static std::once_flag once;
  std::call_once(once, [] {
    const auto settings = web_proxy_from_env(
        [](std::string_view name) { return platform::get_env(std::string(name).c_str()); });
    if (!settings) {
      return;
    }
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    // A "*" in no_proxy overrides every proxy variable.
    if (settings->direct) {
      webkit_website_data_manager_set_network_proxy_settings(
          data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    }
    std::vector<const char*> ignore;
    for (const auto& host : settings->ignore_hosts) {
      ignore.push_back(host.c_str());
    }
    // The host list is a null-terminated array of C strings pointing into settings, which outlives
    // the call.
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* custom = webkit_network_proxy_settings_new(
        settings->default_proxy ? settings->default_proxy->c_str() : nullptr, ignore.data());
    for (const auto& [scheme, proxy] : settings->by_scheme) {
      webkit_network_proxy_settings_add_proxy_for_scheme(custom, scheme.c_str(), proxy.c_str());
    }
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           custom);
    webkit_network_proxy_settings_free(custom);
    logging::info(logging::target::root, "web view: proxy from the environment, loopback direct");
  });
#endif
}

}  // namespace orrery::framework
