#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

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

// A folder for the channel, made private to this user, with the places passed over on the way
// and why.
struct ChannelDir {
  std::filesystem::path dir;
  std::vector<std::string> passed_over;
};

// The folder for the channel, made private to this user: in the runtime folder when it is this
// user's own and closed to others, else under the user's state folder, else under the cache
// folder; a place whose socket path would not fit is passed over. An error naming every reason
// when none can be used.
Result<ChannelDir> single_instance_dir(std::string_view identifier);

// Becomes the one running copy for this user through the channel in `dir`, or hands `mine` to
// the copy that already runs there.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Handover& mine);

}  // namespace orrery::platform
