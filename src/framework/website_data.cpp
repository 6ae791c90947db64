/*
 * Deletes the web engine's stored data left by pages of the runtime's former loopback ports. Each
 * origin is recognised either from the name of its entry in the engine's folders or from the
 * binary origin record inside it. remove_former_ports_data finds the data and cache folders on the
 * main thread, once a run, and posts remove_former_ports_data_in to the blocking pool. That walk
 * removes entries whose loopback port differs from the current one and keeps any entry it cannot
 * attribute.
 */
#include "framework/website_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <string>
#include <utility>

#include <webkit2/webkit2.h>

#include "framework/tasks.hpp"
#include "logging.hpp"
#include "platform/owned_tree.hpp"
#include "platform/read_file.hpp"

namespace orrery::framework {
namespace {

// Only these two spellings are taken as loopback here; other loopback addresses never match.
constexpr std::array<std::string_view, 2> loopback_hosts = {"127.0.0.1", "localhost"};

// Reads one string of the engine's origin record: its length (4 bytes, little-endian), a flag
// for 8-bit text, then the text.
std::optional<std::string_view> take_string(std::string_view& bytes) {
  if (bytes.size() < 5) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  // Little-endian: byte 3 is shifted in first, so 04 00 00 00 gives length 4.
  for (int i = 3; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  // Only flag 1 is accepted. Comparing the length against size - 5, which is safe after the first
  // check, keeps a length near 2^32 from overflowing the sum.
  if (bytes[4] != 1 || bytes.size() - 5 < length) {
    return std::nullopt;
  }
  const auto text = bytes.substr(5, length);
  // Consumes the string so the next call reads what follows it.
  bytes.remove_prefix(5 + length);
  return text;
}

void remove_by_name(const std::filesystem::path& dir, std::uint16_t current) {
  for (const auto& name : platform::owned_entry_names(dir)) {
    if (const auto port = loopback_port_of_name(name); port && *port != current) {
      platform::remove_owned_entry(dir, name);
    }
  }
}

// Folders of one origin each, holding the origin's record in "origin" (in `dir` or, for the
// storage folder, in each folder inside).
void remove_by_record(const std::filesystem::path& dir, bool nested, std::uint16_t current) {
  for (const auto& name : platform::owned_entry_names(dir)) {
    auto holder = dir / name;
    // Storage entries hold a folder that carries the record; the first name listed is read, and an
    // empty entry is skipped.
    if (nested) {
      const auto inside = platform::owned_entry_names(holder);
      if (inside.empty()) {
        continue;
      }
      holder /= inside.front();
    }
    // Any outcome but Read keeps the entry.
    const auto record = platform::read_file_checked(holder / "origin", 4096);
    if (record.outcome != platform::ReadOutcome::Read) {
      continue;
    }
    if (const auto port = loopback_port_of_origin_record(record.text); port && *port != current) {
      // The outer entry is removed, together with the nested folder whose record was read.
      platform::remove_owned_entry(dir, name);
    }
  }
}

}  // namespace

void remove_former_ports_data_in(const std::filesystem::path& data,
                                 const std::filesystem::path& cache, std::uint16_t current) {
  // An empty path, given when the caller could not find a folder, skips that folder's data.
  if (!data.empty()) {
    remove_by_name(data / "localstorage", current);
    remove_by_name(data / "databases" / "indexeddb" / "v1", current);
    remove_by_record(data / "storage", true, current);
  }
  if (!cache.empty()) {
    remove_by_record(cache / "CacheStorage", false, current);
  }
  logging::debug(logging::target::root, "removed the stored data of the runtime's former ports");
}

std::optional<std::uint16_t> loopback_port_of_name(std::string_view name) {
  constexpr std::string_view scheme = "http_";
  if (!name.starts_with(scheme)) {
    return std::nullopt;
  }
  name.remove_prefix(scheme.size());
  for (const auto host : loopback_hosts) {
    if (!name.starts_with(host) || name.size() <= host.size() || name[host.size()] != '_') {
      continue;
    }
    const auto digits = name.substr(host.size() + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    const auto rest = digits.substr(static_cast<std::size_t>(end - digits.data()));
    // Rejects no digits, a value over 65535, a leading zero (port 0 included), and anything after
    // the digits other than '.' or '-'.
    if (error != std::errc() || end == digits.data() || digits.front() == '0' ||
        !(rest.empty() || rest.front() == '.' || rest.front() == '-')) {
      return std::nullopt;
    }
    return port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> loopback_port_of_origin_record(std::string_view bytes) {
  const auto scheme = take_string(bytes);
  const auto host = take_string(bytes);
  // After the two strings, a byte 1 must follow, then the port in two little-endian bytes: 01 90
  // 1F gives 0x1F90, which is 8080.
  if (!scheme || !host || *scheme != "http" ||
      std::find(loopback_hosts.begin(), loopback_hosts.end(), *host) == loopback_hosts.end() ||
      bytes.size() < 3 || bytes[0] != 1) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]) |
                                    (static_cast<unsigned char>(bytes[2]) << 8));
}

void remove_former_ports_data(std::uint16_t current) {
  static bool done = false;
  // Only the first call acts, whatever port later calls pass.
  if (std::exchange(done, true)) {
    return;
  }
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  const gchar* data = webkit_website_data_manager_get_base_data_directory(manager);
  const gchar* cache = webkit_website_data_manager_get_base_cache_directory(manager);
  // Without folders of its own the engine keeps the program's in the user's folders, by its name.
  const std::string program = g_get_prgname() == nullptr ? "" : g_get_prgname();
  // Without a program name the path is empty, and remove_former_ports_data_in skips it.
  const auto fallback = [&](const gchar* base) {
    return program.empty() ? std::filesystem::path() : std::filesystem::path(base) / program;
  };
  auto data_dir = data == nullptr ? fallback(g_get_user_data_dir()) : std::filesystem::path(data);
  auto cache_dir =
      cache == nullptr ? fallback(g_get_user_cache_dir()) : std::filesystem::path(cache);
  // The paths are moved into the task, so the walk on the blocking pool keeps no pointer into the
  // engine's strings.
  tasks().post_blocking([data_dir = std::move(data_dir), cache_dir = std::move(cache_dir),
                         current] { remove_former_ports_data_in(data_dir, cache_dir, current); });
}

}  // namespace orrery::framework
