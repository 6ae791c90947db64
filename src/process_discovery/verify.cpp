#include "process_discovery/verify.hpp"

#include "platform/env.hpp"

namespace orrery::process_discovery {

std::optional<platform::ProcessIdentity> runtime_identity(std::uint32_t pid) {
  auto identity = platform::process_identity(pid);
  if (!identity || identity->uid != platform::user_id()) {
    return std::nullopt;
  }
  const bool runtime_exe = identity->exe_name == "node" || identity->exe_name == "orrery-server";
  if (!runtime_exe || identity->cmdline.find("orrery") == std::string::npos) {
    return std::nullopt;
  }
  return identity;
}

bool same_process(std::uint32_t pid, const platform::ProcessIdentity& seen) {
  const auto now = platform::process_identity(pid);
  return now && now->start_ticks == seen.start_ticks;
}

}  // namespace orrery::process_discovery
