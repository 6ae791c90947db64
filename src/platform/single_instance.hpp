#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace orrery::platform {

// What a second start passes to the running copy.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The running copy's end of the per-user hand-over channel. It stays the one running copy until
// it is destroyed.
class PrimaryInstance {
 public:
  virtual ~PrimaryInstance() = default;
  // Starts delivering hand-overs to `on_handover` on a listener thread. The second start is
  // answered once the callback returns.
  virtual void listen(std::function<void(Handover)> on_handover) = 0;
};

// This start reached the running copy and handed its arguments over.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// Becomes the one running copy for `identifier` and this user, or hands `mine` to the copy that
// already runs. The channel lives in a folder only this user can reach.
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const Handover& mine);

// The folder holding the channel (for tests and diagnostics).
std::filesystem::path single_instance_dir(std::string_view identifier);

}  // namespace orrery::platform
