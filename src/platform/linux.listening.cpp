#include "platform/linux.listening.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux.proc_text.hpp"
#include "platform/process.hpp"

namespace orrery::platform {
namespace {

// The bytes of an address as /proc/net/tcp{,6} print it: 32-bit words in this machine's order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  // Eight hex digits are an IPv4 address and 32 are an IPv6 one; any other length is refused.
  if (hex.size() != 8 && hex.size() != 32) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(hex.size() / 2);
  // Each 8-digit word is parsed as a number and copied in native byte order, which restores the
  // bytes as the kernel stored them: on a little-endian machine "0100007F" parses to 0x0100007F
  // and lands in memory as 7F 00 00 01, that is 127.0.0.1.
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) {
      return std::nullopt;
    }
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

// Whether a connection to 127.0.0.1 reaches a socket bound to `bytes`. Another listener may hold
// the same port on an address that does not, so only these count.
bool reached_from_loopback(const std::vector<unsigned char>& bytes) {
  const auto ipv4 = [](const unsigned char* four) {
    static constexpr std::array<unsigned char, 4> any{0, 0, 0, 0};
    static constexpr std::array<unsigned char, 4> loopback{127, 0, 0, 1};
    return std::equal(any.begin(), any.end(), four) ||
           std::equal(loopback.begin(), loopback.end(), four);
  };
  if (bytes.size() == 4) {
    return ipv4(bytes.data());
  }
  const bool zero_prefix =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
  if (!zero_prefix) {
    return false;
  }
  const bool all_zero =
      std::all_of(bytes.begin() + 10, bytes.end(), [](unsigned char b) { return b == 0; });
  const bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  return all_zero || (mapped && ipv4(bytes.data() + 12));
}

}  // namespace

ListeningMap loopback_listeners() {
  ListeningMap result;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = read_proc_text(table);
    // Starts on the newline that ends the header row; each pass reads the line following
    // line_start and then moves to that line's newline.
    std::size_t line_start = text.find('\n');  // past the header
    while (line_start != std::string::npos && line_start + 1 < text.size()) {
      const auto line_end = text.find('\n', line_start + 1);
      const std::string_view line(
          text.data() + line_start + 1,
          (line_end == std::string::npos ? text.size() : line_end) - line_start - 1);
      line_start = line_end;
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      // Splits the row on runs of spaces, so the leading padding and column alignment produce no
      // empty fields.
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
      // Field 1 is the local "ADDR:PORT", field 3 the state in hex (0A is the kernel's listen
      // state) and field 9 the socket inode; shorter rows are skipped.
      if (fields.size() < 10 || fields[3] != "0A") {
        continue;
      }
      // The last colon separates address and port: "0100007F:1F90" gives the address 0100007F and
      // the port 0x1F90, which is 8080.
      const auto colon = fields[1].rfind(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      const auto address = address_bytes(fields[1].substr(0, colon));
      const auto port = parse_number<std::uint16_t>(fields[1].substr(colon + 1), 16);
      const auto inode = parse_number<std::uint64_t>(fields[9]);
      if (address && reached_from_loopback(*address) && port && inode) {
        // emplace keeps the first port seen if the same inode appears twice.
        result.emplace(*inode, *port);
      }
    }
  }
  return result;
}

std::vector<std::uint16_t> held_ports(const std::filesystem::path& proc_dir,
                                      const ListeningMap& listening) {
  std::vector<int> fds;
  std::error_code ec;
  // Any error ends the listing quietly, so a process that has gone yields no ports.
  for (auto it = std::filesystem::directory_iterator(proc_dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (const auto fd = parse_number<int>(it->path().filename().string())) {
      fds.push_back(*fd);
    }
  }
  // Directory order is arbitrary; sorting the numbers gives the descriptor order the header
  // promises.
  std::sort(fds.begin(), fds.end());
  std::vector<std::uint16_t> ports;
  for (const int fd : fds) {
    // A socket descriptor links to text such as "socket:[12345]", from which the inode 12345 is
    // taken.
    const auto target = std::filesystem::read_symlink(proc_dir / "fd" / std::to_string(fd), ec);
    if (ec) {
      continue;
    }
    const std::string text = target.string();
    constexpr std::string_view prefix = "socket:[";
    if (!text.starts_with(prefix) || !text.ends_with(']')) {
      continue;
    }
    const auto inode = parse_number<std::uint64_t>(
        std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1));
    if (!inode) {
      continue;
    }
    if (const auto found = listening.find(*inode); found != listening.end()) {
      ports.push_back(found->second);
    }
  }
  return ports;
}

bool process_listens_on(std::uint32_t pid, std::uint16_t port) {
  // A pid or port of 0 never matches.
  if (pid == 0 || port == 0) {
    return false;
  }
  const auto ports = held_ports("/proc/" + std::to_string(pid), loopback_listeners());
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace orrery::platform
