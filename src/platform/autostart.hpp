#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orrery::platform {

// What starts at login: `executable` with `args`, registered under `identifier`.
struct AutostartEntry {
  std::string identifier;
  std::string name;
  std::filesystem::path executable;
  std::vector<std::string> args;
};

// Start at login for the current user. Errors carry the system's text.
Result<void> enable_autostart(const AutostartEntry& entry);
// Removing an entry that is not there succeeds.
Result<void> disable_autostart(const AutostartEntry& entry);
Result<bool> autostart_enabled(const AutostartEntry& entry);

// Where the registration lives: $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default
// ~/.config). Fails without a home folder.
Result<std::filesystem::path> autostart_entry_path(const std::string& identifier);

// The text of the entry (exposed for tests).
std::string autostart_entry_text(const AutostartEntry& entry);

}  // namespace orrery::platform
