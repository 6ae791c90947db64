#pragma once

// The whole application signing in to a fake GitHub, with a real Secret Service on a private bus.

#include <filesystem>
#include <string>
#include <vector>

#include "auth/fake_github.hpp"
#include "support/app_host.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The keyring daemon unlocked with a password, as a desktop session's is, on a private bus; its
// file lives under the home, so a later session with the same home finds what was stored.
inline const std::vector<std::string> keyring_session = {
    "/usr/bin/dbus-run-session",
    "--",
    "bash",
    "-c",
    "echo -n 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
    "exec \"$@\"",
    "session"};

// The system openers, standing in for the browser that shows GitHub's page: they do nothing. Gives
// the PATH that finds them first.
inline std::string path_with_silent_openers(const TempDir& scratch) {
  const auto bin = scratch.path() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* opener : {"gio", "xdg-open"}) {
    write_file(bin / opener, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / opener, std::filesystem::perms::owner_all);
  }
  return bin.string() + ":" + std::getenv("PATH");
}

// Starts `host` (in mode "sign in <github>") for one device-flow sign-in that GitHub answers
// with `token`; the quota's address is GitHub's too, so nothing leaves the machine.
inline void start_sign_in(AppHost& host, auth::test_support::FakeGithub& github,
                          const std::string& token) {
  github.device_answers({{200, R"({"device_code":"dc-e2e","user_code":"WDJB-MJHT",
      "verification_uri":"https://github.com/login/device","expires_in":900,"interval":1})"}});
  github.token_answers({{200, std::string(R"({"access_token":")") + token +
                                  R"(","token_type":"bearer","scope":"repo"})"}});
  std::filesystem::create_directories(host.home.path() / ".local" / "share");
  host.start({{"PATH", path_with_silent_openers(host.scratch)},
              {"GITHUB_OAUTH_CLIENT_ID", "Iv1.e2e0123456789abcd"},
              {"ORRERY_QUOTA_BASE", github.base()}},
             keyring_session);
}

}  // namespace orrery::test
