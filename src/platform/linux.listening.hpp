#pragma once

// Private to the Linux platform layer: the listening TCP sockets and the processes that hold them.

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

namespace orrery::platform {

// Socket inode -> local port.
using ListeningMap = std::unordered_map<std::uint64_t, std::uint16_t>;

// Every listening TCP socket of this network namespace that a connection to 127.0.0.1 reaches:
// bound to 127.0.0.1 or to every address (IPv4, IPv6, or the IPv4-mapped forms of those).
ListeningMap loopback_listeners();

// The ports of the sockets of `listening` that the process of `proc_dir` (/proc/PID) holds, in
// the order of its descriptors.
std::vector<std::uint16_t> held_ports(const std::filesystem::path& proc_dir,
                                      const ListeningMap& listening);

}  // namespace orrery::platform
