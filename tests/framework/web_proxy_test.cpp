/*
 * Checks web_proxy_from_env, which turns proxy environment variables into the engine's proxy
 * settings. The helper from gives it a lookup over a map rather than the real environment, so each
 * case states exactly which variables are set. The expected results show that nothing comes back
 * unless some proxy variable has a non-empty value. They also show that lower-case names win over
 * upper-case ones, and that every configured case lists the loopback hosts first among the hosts
 * that bypass the proxy.
 */
#include "framework/web_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orrery::framework {
namespace {

using Env = std::map<std::string, std::string>;
using Schemes = std::vector<std::pair<std::string, std::string>>;

std::optional<WebProxySettings> from(const Env& env) {
  // Returning nullopt for a missing name lets the code under test tell unset apart from empty, and
  // the second case shows that it treats the two alike.
  return web_proxy_from_env([&env](std::string_view name) -> std::optional<std::string> {
    if (const auto found = env.find(std::string(name)); found != env.end()) {
      return found->second;
    }
    return std::nullopt;
  });
}

const std::vector<std::string> loopback{"localhost", "127.0.0.0/8", "::1"};

// Copies loopback and appends more, which gives the expected ignore list when no_proxy adds hosts
// after the fixed loopback entries.
std::vector<std::string> loopback_and(std::vector<std::string> more) {
  auto all = loopback;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// configured says whether settings come back at all, and the other fields are compared only when
// they do. direct defaults to false, and only the no_proxy "*" case sets it.
struct Case {
  const char* name;
  Env env;
  bool configured;
  bool direct = false;
  std::optional<std::string> default_proxy;
  Schemes by_scheme;
  std::vector<std::string> ignore;
};

TEST(WebProxy, TheEnvironmentBecomesTheEngineSettingsWithLoopbackDirect) {
  const std::vector<Case> cases{
      {"no proxy variables", {{"no_proxy", "example.com"}}, false, false, std::nullopt, {}, {}},
      {"empty values count as unset",
       {{"http_proxy", ""}, {"ALL_PROXY", ""}},
       false,
       false,
       std::nullopt,
       {},
       {}},
      {"the three variables, no exceptions",
       {{"http_proxy", "http://p:1"}, {"https_proxy", "http://p:2"}, {"all_proxy", "socks5://p:3"}},
       true,
       false,
       "socks5://p:3",
       {{"http", "http://p:1"}, {"https", "http://p:2"}},
       loopback},
      {"upper case when lower case is missing, a bare host taken as http",
       {{"HTTP_PROXY", "p:8080"}, {"HTTPS_PROXY", "https://p:443"}},
       true,
       false,
       std::nullopt,
       {{"http", "http://p:8080"}, {"https", "https://p:443"}},
       loopback},
      {"lower case wins",
       {{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:1"}},
       true,
       false,
       "http://lower:1",
       {},
       loopback},
      {"the user's exceptions are kept after loopback",
       {{"https_proxy", "http://p:2"}, {"no_proxy", " intranet.example , .corp,,10.0.0.0/8 "}},
       true,
       false,
       std::nullopt,
       {{"https", "http://p:2"}},
       loopback_and({"intranet.example", ".corp", "10.0.0.0/8"})},
      {"NO_PROXY when no_proxy is unset",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "a.example"}},
       true,
       false,
       std::nullopt,
       {{"http", "http://p:1"}},
       loopback_and({"a.example"})},
      {"no_proxy * means no proxy at all",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}},
       true,
       true,
       std::nullopt,
       {{"http", "http://p:1"}},
       loopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = from(c.env);
    // A mismatch here ends the whole test before settings is dereferenced below.
    ASSERT_EQ(settings.has_value(), c.configured);
    if (!settings) {
      continue;
    }
    EXPECT_EQ(settings->direct, c.direct);
    EXPECT_EQ(settings->default_proxy, c.default_proxy);
    EXPECT_EQ(settings->by_scheme, c.by_scheme);
    EXPECT_EQ(settings->ignore_hosts, c.ignore);
  }
}

}  // namespace
}  // namespace orrery::framework
