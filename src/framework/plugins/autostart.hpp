#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "platform/autostart.hpp"

namespace orrery::framework::plugins {

// Start at login of this executable, as a managed record. Each call reports the system's error.
class Autostart {
 public:
  explicit Autostart(platform::AutostartEntry entry) : m_entry(std::move(entry)) {}

  Result<void> enable() const { return platform::enable_autostart(m_entry); }
  Result<void> disable() const { return platform::disable_autostart(m_entry); }
  Result<bool> is_enabled() const { return platform::autostart_enabled(m_entry); }
  const platform::AutostartEntry& entry() const { return m_entry; }

 private:
  platform::AutostartEntry m_entry;
};

// Registers an Autostart record that starts the running executable with `args`, under the
// application's identifier and product name.
Plugin autostart(std::vector<std::string> args);

}  // namespace orrery::framework::plugins
