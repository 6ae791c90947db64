#pragma once

// The runtime's page has another origin at each start (its port), and the web engine keeps the
// stored data of each origin apart: what the former ports' pages stored is never read again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orrery::framework {

// The port of the loopback web origin (http, 127.0.0.1 or localhost) that an entry of the
// engine's folders is named after ("http_127.0.0.1_<port>", with an extension or a suffix of the
// database's after it); none for any other name.
std::optional<std::uint16_t> loopback_port_of_name(std::string_view name);

// The same for the engine's record of an origin's stored data ("origin" in its folder): the port
// of its top-level origin when that is a loopback web origin; none for anything else, a record
// it cannot read included.
std::optional<std::uint16_t> loopback_port_of_origin_record(std::string_view bytes);

// Removes what pages of loopback web origins on any port but `current` stored in the engine's
// data folder `data` and cache folder `cache` (local storage, databases, origin storage, cache
// storage); only this user's files and folders, never through a link.
void remove_former_ports_data_in(const std::filesystem::path& data,
                                 const std::filesystem::path& cache, std::uint16_t current);

// Removes, off the main thread, what pages of loopback web origins on any port but `current`
// stored in the engine's data and cache folders; once a run, at the first port. Main thread.
void remove_former_ports_data(std::uint16_t current);

}  // namespace orrery::framework
