#pragma once

// The build settings the running executable carries: the values the build was configured with,
// unless a release step restamped them into this copy.

#include <cstddef>
#include <string>

namespace orrery::context {

// The size of the record in the executable, NUL padding included.
inline constexpr std::size_t build_settings_record_size = 4096;

struct BuildSettings {
  std::string version;
  std::string updater_endpoint;
  std::string updater_pubkey;
  // Installed by a package manager, which also brings its updates ("packaged=1" in the record).
  bool packaged = false;
};

// Read once from the record; a value missing from it falls back to the compiled one.
const BuildSettings& build_settings();

}  // namespace orrery::context
