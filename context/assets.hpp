#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orrery::context {

// One file of the front end compiled into the executable: its URL path ("/assets/x.js") and a
// complete Brotli stream of its bytes.
struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// The table made by the build, sorted by key.
std::span<const Asset> asset_table();

// "'sha256-<base64>'" of every script file, sorted as text: the sources a content security
// policy would admit. No policy is set, so nothing applies them.
std::span<const std::string_view> script_digests();

// "lifecycle.html?mode=instances" and "//lifecycle.html#x" both name "/lifecycle.html": the
// query and fragment are cut off and the non-empty components joined with one leading "/".
std::string normalize_asset_key(std::string_view path);

// The plain bytes stored under the (normalised) key, decompressed afresh on every call.
std::optional<std::string> get_asset(std::string_view key);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string_view content_type;
};

// Answers a request path of the application's scheme: the path, then path + ".html", then
// path + "/index.html", else the main page. Fails only when even the main page is missing.
Result<ServedAsset> resolve_asset(std::string_view path);

// The path (with query) of a URL of the application's scheme: "loom://localhost/a?b" gives
// "/a?b"; a URL without a path gives "".
std::string_view request_path(std::string_view url);

namespace generated {
// Defined in the source that the build generates from the front end.
extern const Asset assets[];
extern const std::size_t asset_count;
extern const std::string_view digests[];
extern const std::size_t digest_count;
}  // namespace generated

}  // namespace orrery::context
