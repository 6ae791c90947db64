#pragma once

// The update server's side: the manifest, the package transfer, its signature check and the
// swap of the installed executable. Blocking calls: run them on the blocking pool.
//
// Manifest (JSON):
//   {"version": "1.0.69", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../orrery-desktop",
//                                   "signature": "<base64 of the .minisig file>"}}}
// The package is the new executable itself, signed with minisign. It is written to a staged
// file beside the installed one, verified, run once in its `--version` mode, and renamed over it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framework/config.hpp"
#include "preferences/updater_state.hpp"

namespace orrery::preferences {

inline constexpr std::string_view update_platform_key = "linux-x86_64";

// The answer of every update operation in a copy built for a package manager.
inline constexpr std::string_view package_manager_notice =
    "Updates of this install come from the package manager.";

struct Release {
  std::string version;  // canonical semantic-version text
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// The release the manifest offers to `running_version`, or none. The manifest comes only over
// https, or over http from a loopback host, and is cut off once it passes its cap.
Result<std::optional<Release>> fetch_release(const framework::UpdaterConfig& config,
                                             std::string_view running_version,
                                             const UpdaterOptions& options);

// Reads a manifest's text (exposed for tests of the rules).
Result<std::optional<Release>> read_manifest(std::string_view text,
                                             std::string_view running_version,
                                             bool allow_downgrades);

// Removes the staged packages that an interrupted download left beside `target`: a download cut
// short by the exit leaves nothing, and one cut short by a crash is gone at the next start.
void remove_staged_packages(const std::filesystem::path& target);

// Called once per received chunk: its length and the announced total, if any.
using ChunkCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// Downloads, verifies against the configured key and swaps the package in. Success means the
// installed file was replaced. The package comes by the manifest's address rule and cap; the
// signature's trusted comment must name the release's version and no other, and the package must
// be a program for this machine that, run alone, names exactly that version. A `cancel` set before
// the rename aborts and replaces nothing; one set after it changes nothing. An install folder this
// user cannot write is refused before anything is fetched; staged files of an earlier run are
// removed first.
Result<void> download_and_install(const Release& release, const framework::UpdaterConfig& config,
                                  const UpdaterOptions& options,
                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                  const ChunkCallback& on_chunk);

}  // namespace orrery::preferences
