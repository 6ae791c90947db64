#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/read_file.hpp"

namespace orrery {

// Reads a file the shell keeps (a cache, a state or lock file, an entry) by the one reading
// rule, logging under `log_target` anything but a plain read or a missing file. An unusable file
// is moved aside (see set_aside) before anything can write its path; a file that could not be
// read is kept as it is, and its caller must not write over it in this run. An unusable file that
// could not be moved aside counts as Failed.
platform::FileRead read_kept_file(const std::filesystem::path& path, std::string_view log_target,
                                  std::uint64_t max_bytes = platform::small_file_cap);

// Moves `path` aside to `<path>.corrupt.<stamp>` (a free name, never replacing a file), logging
// `reason` under `log_target`. False, logged, when it stays where it is.
// Only the newest copies are kept (see prune_set_aside_copies).
bool set_aside(const std::filesystem::path& path, std::string_view log_target,
               std::string_view reason);

// The same-second number for a new copy named `base` ("<file>.<kind>.<stamp>"): 0 (no suffix) when
// no copy of that second exists, else one more than the highest, so a name freed by pruning is
// never reused for a newer copy.
int next_copy_number(const std::filesystem::path& base);

// How many moved-aside copies of one file are kept.
inline constexpr std::size_t kept_set_aside_copies = 5;

// Removes all but the newest `keep` copies `<path>.corrupt.<stamp>[-<n>]` beside `path`, by the
// stamp in their names, logging each removal under `log_target`. Folders are left alone.
void prune_set_aside_copies(const std::filesystem::path& path, std::string_view log_target,
                            std::size_t keep = kept_set_aside_copies);

}  // namespace orrery
